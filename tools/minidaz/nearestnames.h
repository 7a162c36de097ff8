#pragma once

#include <string>
#include <vector>

// The candidates closest to a name a person typed, best first: the same name
// in other case, names that contain it (or that it contains), then those a
// few edits away. At most `limit`; none when nothing is close.
std::vector<std::string> NearestNames(const std::string& wanted, const std::vector<std::string>& candidates,
                                      size_t limit = 5);
// "a, b, c" (empty for none). Names often come from peers (devices,
// channels): each shows escaped, so none can end the line or drive the
// terminal.
std::string JoinNames(const std::vector<std::string>& names, const std::string& separator = ", ");
