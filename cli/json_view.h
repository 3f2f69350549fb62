// pyrlen-flash --json: the Update command as newline-delimited JSON, one
// object per line with an "event" member, for scripts and other front ends:
//   {"event":"service","service":"JACK (server 'default')"}
//   {"event":"image","path":"fw.bin","bytes":5000,"packets":10}
//   {"event":"found","port":"Pyrlen P1 MIDI 1 24:0","input":2,"output":2,"identity":"usb:1-1.3",
//    "usb_path":"1-1.3","serial":"PYR-0003"}       ("identity":null for a port with no device behind it)
//   {"event":"progress","packet":3,"packets":10,"bytes":1536,"total":5000}
//                                                   (these two: cli/worker_events.h)
//   {"event":"message","text":"Send packet error!","detail":"packet 4 of 10 ..."}
//   {"event":"outcome","outcome":"failed","exit":6,"reason":"packet 4 of 10 ...",
//    "step":"packet","packet":4,"device_info":[1,0,0,0],"attempts":{"4":6},"answers":{...},
//    "fault":"no-answer"}                           (cli/outcome_line.h)
// Progress comes at most ten times a second, and always for the first and
// the last packet. Every run ends with one "outcome" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "protocol/update_procedure.h"

namespace pyrlen::cli {

class JsonView final : public CUpdateView {
 public:
  JsonView(std::FILE* out, std::uint64_t image_bytes) : out_(out), image_bytes_(image_bytes) {}

  void SetProgressRange(std::uint32_t count) override { range_ = count; }
  void SetProgressPos(std::uint32_t pos) override;
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char* text) override;
  void ShowFailure(const char* text, const CUpdateReport& report) override;
  void OnControllerFound(const CUpdateReport& report) override;
  // Goes on only with --allow-low-battery; else a message line says why not.
  bool GoOnWithLowBattery(double percent) override;
  void AllowLowBattery(bool allow) { allow_low_battery_ = allow; }

  // The last line: how the command ended, the exit code it gives and why.
  void ReportOutcome(const CUpdateReport& report, int exit_code);

 private:
  std::FILE* out_;
  std::uint64_t image_bytes_;
  std::uint32_t range_ = 0;
  std::uint32_t pos_ = 0;
  bool allow_low_battery_ = false;
  std::chrono::steady_clock::time_point last_progress_{};
};

}  // namespace pyrlen::cli
