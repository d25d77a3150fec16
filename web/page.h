// The page served at "/" and its script modules, compiled into the service.
#pragma once

#include <span>
#include <string_view>

namespace qm {

std::string_view index_page();

// The program's icon (SVG), served at /favicon.ico.
std::string_view page_icon();

// One file of the page: its name ("main.js") and its bytes.
struct PageFile {
    std::string_view name;
    std::string_view content;
};

// The page's script modules, served at /js/<name>.
std::span<const PageFile> page_scripts();

// The module of that name, or null.
const PageFile* find_page_script(std::string_view name);

}  // namespace qm
