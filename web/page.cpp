/*
 * Finds a page script by exact name, scanning page_scripts() in order.
 */
#include "web/page.h"

namespace qm {

const PageFile* find_page_script(std::string_view name) {
    for (const PageFile& file : page_scripts())
        if (file.name == name) return &file;
    return nullptr;
}

}  // namespace qm
