// The page served at "/", compiled into the service.
#pragma once

#include <string_view>

namespace qm {

std::string_view index_page();

}  // namespace qm
