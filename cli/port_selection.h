// Which ports pyrlen-flash works with: the candidate pairs, and --list.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class CMidiDevice;
class CMidiTrans;

namespace pyrlen::cli {

struct ListOptions {
  // Probe each pair as the search does (the probe, then 100 ms for the
  // answer) and show which answered and their device-info bytes (Linux).
  bool probe = false;
  // One JSON object per pair ("event":"candidate") instead of plain lines.
  bool json = false;
};

// Prints the names that appear as both an input and an output port: the
// pairs a search would probe. False when there are none, or when probing,
// when none answered.
bool ListCandidates(CMidiTrans& trans, std::FILE* out, const ListOptions& options = {});

// Enumerates the ports again; the names listed as both an input and an
// output port, in input order.
std::vector<std::string> CandidateNames(CMidiDevice& device);

}  // namespace pyrlen::cli
