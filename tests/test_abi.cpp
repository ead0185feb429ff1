// Layout of the exported globals and structures that the host application reads and
// writes directly. The host is compiled separately against the public header, so the
// library's idea of each object's size must match the header's on every architecture
// the kiosk runs on (x86-64 for development, 32-bit ARM on the board).
#include <dlfcn.h>
#include <link.h>
#include <sys/time.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "velto_api.h"

namespace {

// Size of the exported object `name` as the library's own dynamic symbol table records
// it, or 0 when the library does not export it. The lookup goes through the library's
// handle: the test program may hold a copy of the object (a copy relocation), whose size
// would be the header's rather than the library's.
std::size_t library_size_of(const char *name) {
    Dl_info lib{};
    if (dladdr(reinterpret_cast<void *>(&init_config), &lib) == 0) return 0;
    void *handle = dlopen(lib.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    void *addr = dlsym(handle, name);
    std::size_t size = 0;
    Dl_info info{};
    ElfW(Sym) *sym = nullptr;
    if (addr != nullptr &&
        dladdr1(addr, &info, reinterpret_cast<void **>(&sym), RTLD_DL_SYMENT) != 0 &&
        sym != nullptr) {
        size = static_cast<std::size_t>(sym->st_size);
    }
    dlclose(handle);
    return size;
}

struct Global {
    const char *name;
    std::size_t header_size;  // sizeof as the host sees it through the header
    std::size_t fixed_size;   // the size the host's code is written for
};

TEST(Abi, ExportedGlobalsHaveTheHeadersSizeInTheLibrary) {
    const Global globals[] = {
        {"config", sizeof config, 650},
        {"enable_com", sizeof enable_com, 9},
        {"Comport_bill", sizeof Comport_bill, sizeof(int)},
        {"Comport_epay", sizeof Comport_epay, sizeof(int)},
        {"Comport_qrcode", sizeof Comport_qrcode, sizeof(int)},
        {"log_filename", sizeof log_filename, 300},
        {"send_to_pms", sizeof send_to_pms, 16},
        {"send_to_apm", sizeof send_to_apm, 16},
        {"server_sockfd", sizeof server_sockfd, 4},
        {"myip", sizeof myip, 256},
        {"Epay_Buffer", sizeof Epay_Buffer, 4096},
        {"Epay_CurLen", sizeof Epay_CurLen, 4},
        {"tval", sizeof tval, 2 * sizeof(long)},
        {"rx_coin_buffer", sizeof rx_coin_buffer, 65536},
        {"rx_coin_buffer_len", sizeof rx_coin_buffer_len, 4},
        {"dat_enable_payment", sizeof dat_enable_payment, 5},
    };
    for (const auto &g : globals) {
        EXPECT_EQ(library_size_of(g.name), g.header_size) << g.name;
        EXPECT_EQ(g.header_size, g.fixed_size) << g.name;
    }
}

TEST(Abi, StructureLayouts) {
    // MyPort is one descriptor: hosts pass Comport_* around and read port_fd.
    EXPECT_EQ(sizeof(MyPort), sizeof(int));
    EXPECT_EQ(offsetof(MyPort, port_fd), 0u);

    // The destination records are plain IPv4 socket addresses in network byte order.
    EXPECT_EQ(sizeof(sockaddr_in), 16u);
    EXPECT_EQ(offsetof(sockaddr_in, sin_port), 2u);
    EXPECT_EQ(offsetof(sockaddr_in, sin_addr), 4u);

    // The card terminal's time budget: two longs (32-bit on the board, whose C library
    // keeps a 32-bit time_t for this structure unless the whole program opts out).
    EXPECT_EQ(sizeof(tval.tv_sec), sizeof(long));
    EXPECT_EQ(sizeof(tval.tv_usec), sizeof(long));
    EXPECT_EQ(offsetof(timeval, tv_usec), sizeof(long));
#if defined(__arm__)
    EXPECT_EQ(sizeof(timeval), 8u);
    EXPECT_EQ(sizeof(long), 4u);
#endif
}

// The host's report structures hold ints and characters only, so that a host in C on
// either architecture and a Python host's ctypes mirror (examples/kiosk_host.py) lay them
// out alike: the same offsets on x86-64 and 32-bit ARM.
TEST(Abi, HostReportsHaveOneLayoutEverywhere) {
    EXPECT_EQ(offsetof(velto_start_report, reason), 4u);
    EXPECT_EQ(offsetof(velto_start_report, device), 4u + VELTO_REASON_SIZE);
    EXPECT_EQ(sizeof(velto_device_report), 4u + VELTO_REPORT_TEXT_SIZE);
    EXPECT_EQ(sizeof(velto_start_report), 4u + VELTO_REASON_SIZE + 9u * (4u + 128u));
    EXPECT_EQ(offsetof(velto_device_status, text), 8u);
    EXPECT_EQ(offsetof(velto_device_status, busy), 8u + VELTO_REPORT_TEXT_SIZE);
    EXPECT_EQ(sizeof(velto_device_status), 8u + VELTO_REPORT_TEXT_SIZE + 7u * 4u);
}

}  // namespace
