/*
 * Looks up a deployment address in the environment, falling back when the variable is unset or
 * empty.
 */
#include "net/deployment.h"

#include <cstdlib>

namespace velto {

const char *deployment_address(const char *env_name, const char *fallback) {
    // A null env_name skips the lookup, so fallback is returned.
    const char *value = env_name != nullptr ? std::getenv(env_name) : nullptr;
    return (value != nullptr && value[0] != '\0') ? value : fallback;
}

}  // namespace velto
