// The Big5 texts the printer prints: labels of the e-invoice proof copy and of the
// checkout ticket. String-literal macros, so that fixed lines can be put together from
// them at compile time. The UTF-8 wording is given beside each. Internal to the library.
#ifndef VELTO_SRC_PRINT_BIG5_LABELS_H
#define VELTO_SRC_PRINT_BIG5_LABELS_H

// Velto停車場 (heading at the top of the proof copy), 15 bytes
#define BIG5_LOGO "  Velto\xB0\xB1\xA8\xAE\xB3\xF5  "
// 電子發票證明聯 (title of the proof copy, after one space), 15 bytes
#define BIG5_TITLE " \xB9\x71\xA4\x6C\xB5\x6F\xB2\xBC\xC3\xD2\xA9\xFA\xC1\x70"
// 交易明細 (heading of the transaction details), 10 bytes
#define BIG5_DETAIL_TITLE " \xA5\xE6\xA9\xF6\xA9\xFA\xB2\xD3 "
// 品名 數量 (heading of the item list), 11 bytes
#define BIG5_ITEM_TITLE " \xAB\x7E\xA6\x57 \xBC\xC6\xB6\x71 "
// 年 (after the ROC year), 2 bytes
#define BIG5_YEAR "\xA6\x7E"
// 月 (after the period), 2 bytes
#define BIG5_MONTH "\xA4\xEB"
// 格式 (invoice format code), 4 bytes
#define BIG5_FORMAT "\xAE\xE6\xA6\xA1"
// 隨機碼 (random code), 6 bytes
#define BIG5_RANDOM_CODE "\xC0\x48\xBE\xF7\xBD\x58"
// 總計 (total), 4 bytes
#define BIG5_TOTAL "\xC1\x60\xAD\x70"
// 賣方 (seller's tax number), 4 bytes
#define BIG5_SELLER "\xBD\xE6\xA4\xE8"
// 買方 (buyer's tax number), 4 bytes
#define BIG5_BUYER "\xB6\x52\xA4\xE8"
// 進場時間 (vehicle entry time), 8 bytes
#define BIG5_ENTRY_TIME "\xB6\x69\xB3\xF5\xAE\xC9\xB6\xA1"
// 場站 (where the kiosk stands), 4 bytes
#define BIG5_LOCATION "\xB3\xF5\xAF\xB8"
// 機台 (which kiosk), 4 bytes
#define BIG5_MACHINE "\xBE\xF7\xA5\x78"
// 停車費 (the invoiced item: parking fee), 6 bytes
#define BIG5_ITEM "\xB0\xB1\xA8\xAE\xB6\x4F"
// 數量 (quantity), 4 bytes
#define BIG5_QUANTITY "\xBC\xC6\xB6\x71"
// 銷售額 (sales without tax), 6 bytes
#define BIG5_SALES "\xBE\x50\xB0\xE2\xC3\x42"
// 稅額 (tax), 4 bytes
#define BIG5_TAX "\xB5\x7C\xC3\x42"
// 結帳單 (order ticket title: checkout ticket), 6 bytes
#define BIG5_TICKET "\xB5\xB2\xB1\x62\xB3\xE6"
// 單號 (order number), 4 bytes
#define BIG5_ORDER_NO "\xB3\xE6\xB8\xB9"
// 日期 (date), 4 bytes
#define BIG5_DATE "\xA4\xE9\xB4\xC1"
// 時間 (time), 4 bytes
#define BIG5_TIME "\xAE\xC9\xB6\xA1"
// 品項 (column header: item), 4 bytes
#define BIG5_ITEM_HEADER "\xAB\x7E\xB6\xB5"
// 小計 (column header: amount per item), 4 bytes
#define BIG5_SUBTOTAL_HEADER "\xA4\x70\xAD\x70"
// 小  計 (ticket summary: subtotal), 6 bytes
#define BIG5_SUM1 "\xA4\x70  \xAD\x70"
// 折  扣 (ticket summary: discount), 6 bytes
#define BIG5_SUM2 "\xA7\xE9  \xA6\xA9"
// 總  計 (ticket summary: total), 6 bytes
#define BIG5_SUM3 "\xC1\x60  \xAD\x70"

#endif
