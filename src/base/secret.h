// Handling of secret bytes: wiping them from memory and comparing them
// without telling, through timing, how much of a guess matched. The one home
// of both rules; nothing else in the tree compares or clears secrets itself.
#pragma once

#include <string>
#include <string_view>

namespace meshkeep::base {

// Overwrites the bytes with zeros in a way the compiler may not drop (a
// plain fill of memory that is freed next is a dead store it can remove).
// The string form also empties the string.
void Wipe(std::string& s);
void Wipe(void* data, size_t size);

// Whether a and b hold the same bytes. The time taken depends on the sizes
// only, never on where the first difference lies.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace meshkeep::base
