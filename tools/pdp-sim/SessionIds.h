// Random identifiers the simulator hands out: session ids, login tokens.
#pragma once

#include <cstddef>
#include <string>

namespace sentrel::pdpsim {

// `length` lowercase hexadecimal digits from the random generator.
std::string randomHex(size_t length);

} // namespace sentrel::pdpsim
