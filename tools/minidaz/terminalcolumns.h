#pragma once

#include <cstddef>
#include <string>

// How wide a text of UTF-8 shows on a terminal: one column a character, two
// for the East Asian wide ones and the emoji; a byte that starts no
// well-formed character counts as one.

// The columns a terminal gives the text.
size_t Columns(const std::string& text);
// The line cut after `width` columns, never inside a character.
std::string FitWidth(const std::string& line, size_t width);
