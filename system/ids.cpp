/*
 * Formats random libuuid values as text; 37 bytes hold 36 characters and the terminator.
 */
#include "system/ids.h"

#include <uuid/uuid.h>

namespace qm {

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace qm
