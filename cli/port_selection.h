// Which ports pyrlen-flash works with.
#pragma once

#include <cstdio>
#include <string>

class CMidiTrans;

namespace pyrlen::cli {

// Prints the names that appear as both an input and an output port: the
// pairs a search would probe. False when there are none.
bool ListCandidates(CMidiTrans& trans, std::FILE* out);
// Limits the search to the pair named name. False (after telling the user on
// standard error) when no input and output port have that name.
bool RestrictToPort(CMidiTrans& trans, const std::string& name);

}  // namespace pyrlen::cli
