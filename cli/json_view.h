// pyrlen-flash --json: the Update command as newline-delimited JSON, one
// object per line with an "event" member, for scripts and other front ends:
//   {"event":"service","service":"JACK (server 'default')"}
//   {"event":"image","path":"fw.bin","bytes":5000,"packets":10}
//   {"event":"found","port":"Pyrlen P1","input":2,"output":2}
//   {"event":"progress","packet":3,"packets":10,"bytes":1536,"total":5000}
//   {"event":"message","text":"Send packet error!","detail":"packet 4 of 10 ..."}
//   {"event":"outcome","outcome":"failed","exit":6,"reason":"packet 4 of 10 ..."}
// Progress comes at most ten times a second, and always for the first and
// the last packet. Every run ends with one "outcome" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "cli/terminal_view.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

class JsonView final : public CUpdateView {
 public:
  // port_name gives the name of input port `in`, for the "found" line.
  JsonView(std::FILE* out, std::uint64_t image_bytes, FailureSource failures,
           std::function<std::string(std::int32_t in)> port_name);

  void SetProgressRange(std::uint32_t count) override;
  void SetProgressPos(std::uint32_t pos) override;
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char* text) override;
  void OnControllerFound(std::int32_t in, std::int32_t out) override;
  void OnInterrupted(std::uint32_t packet, std::uint32_t packets, std::int32_t offset) override;

  // The last line: how the command ended and the exit code it gives. The
  // reason is the last failure's detail (or text), or the interruption.
  void ReportOutcome(UpdateOutcome outcome, int exit_code, int signo);

 private:
  void Line(const std::string& members);

  std::FILE* out_;
  std::uint64_t image_bytes_;
  FailureWatch failures_;
  std::function<std::string(std::int32_t)> port_name_;
  std::uint32_t range_ = 0;
  std::uint32_t pos_ = 0;
  std::chrono::steady_clock::time_point last_progress_{};
  std::string reason_;
  std::uint32_t stop_packet_ = 0;
  std::uint32_t stop_packets_ = 0;
  std::int32_t stop_offset_ = 0;
};

// The single lines printed outside an Update command.
void PrintJsonLine(std::FILE* out, const std::string& members);
// {"event":"outcome","outcome":..., "exit":..., "reason":...}
std::string JsonOutcome(std::string_view outcome, int exit_code, std::string_view reason);

}  // namespace pyrlen::cli
