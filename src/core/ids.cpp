/*
 * Draws a random UUID and formats it as 36 characters plus terminator.
 */
#include "core/ids.hpp"

#include <uuid/uuid.h>

namespace th {

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    char buf[37];
    uuid_unparse_lower(u, buf);
    return std::string(buf);
}

}  // namespace th
