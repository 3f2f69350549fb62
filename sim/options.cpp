/*
 * Turns argv into checked Options, or into an exit status once help or an error has been printed.
 * CLI11 first fills a CommandLine and checks single values while parsing; the Set functions then
 * carry it over into Options and check what depends on several values together. The fault options
 * live in one table whose rows hold both the registration data and the setter, and a row's index
 * also selects its FaultInput. Row order matters for exclusions and for a setter that looks at
 * what an earlier one stored. From the setters and Set functions that return a string, an empty
 * one means success.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <vector>

#include "cli/api_option.h"
#include "sim/port_names.h"

namespace pyrlen::sim {

namespace {

constexpr const char* kDescription =
    "pyrlen-sim: a virtual Pyrlen controller.\n"
    "\n"
    "Shows up as a MIDI device and answers the firmware-update protocol the way a\n"
    "Pyrlen controller does, so pyrlen-updater and pyrlen-flash can be tried and\n"
    "tested without hardware. The fault options below make it misbehave on purpose.\n"
    "It runs until Ctrl+C (or SIGTERM), or with --once until one update is over.\n";

// Plain text, not generated from the option table or the exit codes: when an option, a default or
// an exit status changes, the wording and the examples here must be changed by hand.
constexpr const char* kFooter =
    "Packet numbers count from 1 in image order: packet 1 holds image bytes 0-511.\n"
    "Faults on packets strike only the first arrival of that packet (so the\n"
    "updater's resend gets through) unless --always is given.\n"
    "Every sound packet taken is appended to the image, a resend of one already\n"
    "taken too (--resends append): the protocol has no sequence numbers.\n"
    "\n"
    "MIDI service: with the ALSA sequencer one duplex port named NAME; with JACK,\n"
    "client 'pyrlen-sim' with ports 'NAME (capture)' (its replies) and\n"
    "'NAME (playback)' (what it receives); the updater shows both as NAME.\n"
    "The JACK server is the one JACK_DEFAULT_SERVER names, else 'default'.\n"
    "With --rawmidi DEVICE the controller is the far side of an ALSA raw MIDI\n"
    "device (e.g. a USB gadget's f_midi device, or one end of a loopback cable):\n"
    "the updater sees it under the name that device's other end has.\n"
    "\n"
    "Exit codes:\n"
    "  0  ended normally (Ctrl+C, SIGTERM, --once) and --expect, if given, held\n"
    "  1  --expect: the image received differs, or CMD_IMAGE_OK was not sent\n"
    "  2  bad command line\n"
    "  3  no MIDI service: no ALSA sequencer and no JACK server running, or the\n"
    "     --rawmidi device cannot be opened\n"
    "  4  the --out file cannot be written\n"
    "  5  the MIDI service refused to create the client or a port\n"
    "  6  the MIDI service (the JACK server, the --rawmidi device) went away while\n"
    "     running\n"
    "\n"
    "Examples:\n"
    "  pyrlen-sim -v                          a sound controller, every message shown\n"
    "  pyrlen-sim --once --expect fw.bin      exit 0 only if fw.bin arrives intact\n"
    "  pyrlen-sim --nak-packet 3 --always     refuse packet 3 every time it comes\n"
    "  pyrlen-sim --late-ack 2=1500           answer packet 2 one and a half seconds late\n"
    "  pyrlen-sim --count 2 --name Bench      two controllers: 'Bench 1', 'Bench 2'\n"
    "  pyrlen-sim --rawmidi hw:1,0 --once     the firmware behind raw MIDI device hw:1,0\n";

// CLI11 shows a validator's name after the type ("N:POSITIVE"); the help
// says in words what is accepted, so the names are left out.
CLI::Validator Unnamed(CLI::Validator v) {
  // The validator was taken by value, so clearing the description changes this copy and not
  // CLI11's shared PositiveNumber object.
  v.description("");
  return v;
}
CLI::Validator Positive() { return Unnamed(CLI::PositiveNumber); }

// Splits at the first '=': "packet=150" gives the kind "packet" and 150, stored as packet_delay.
// On failure the faults stay untouched and error holds the full message. A kind given twice keeps
// the later value.
bool ParseDelay(const std::string& kind_ms, Faults& faults, std::string& error) {
  const auto eq = kind_ms.find('=');
  // Without an '=' the length is npos and substr takes the whole text, so this line may stand
  // before the check.
  const std::string kind = kind_ms.substr(0, eq);
  if (eq == std::string::npos) {
    error = "--delay " + kind_ms + ": expected KIND=MS, e.g. packet=150";
    return false;
  }
  const std::string ms_text = kind_ms.substr(eq + 1);
  unsigned long ms = 0;
  const auto [end, ec] = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
  // from_chars stops at the first character that is not a digit: "150ms" yields 150 but leaves end
  // short of the text, and the comparison refuses it. A sign or a leading space fails as well, and
  // a number too large for the type sets ec.
  if (ec != std::errc() || end != ms_text.data() + ms_text.size() || ms_text.empty() || ms > 600000) {
    error = "--delay " + kind_ms + ": MS must be a whole number of milliseconds from 0 to 600000";
    return false;
  }
  const std::chrono::milliseconds delay(ms);
  if (kind == "probe") {
    faults.probe_delay = delay;
  } else if (kind == "write") {
    faults.write_delay = delay;
  } else if (kind == "packet") {
    faults.packet_delay = delay;
  } else if (kind == "verdict") {
    faults.verdict_delay = delay;
  } else {
    error = "--delay " + kind_ms + ": KIND must be probe, write, packet or verdict";
    return false;
  }
  return true;
}

// "N=MS": the answer to packet N leaves MS ms after the packet arrived.
bool ParseLateAck(const std::string& packet_ms, Faults& faults, std::string& error) {
  const auto eq = packet_ms.find('=');
  // The same strict reading as in ParseDelay, with the limit as a parameter. A number above max
  // has already been written to value, so value counts only when the result is true.
  auto whole = [](const std::string& text, unsigned long max, unsigned long& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= max;
  };
  unsigned long packet = 0;
  unsigned long ms = 0;
  if (eq == std::string::npos) {
    error = "--late-ack " + packet_ms + ": expected N=MS, e.g. 2=1500";
    return false;
  }
  // The limit is the largest 32-bit value, so the cast below cannot cut the number. Zero is
  // refused because packets count from 1.
  if (!whole(packet_ms.substr(0, eq), 0xFFFFFFFFul, packet) || packet == 0) {
    error = "--late-ack " + packet_ms + ": N must be a packet number from 1";
    return false;
  }
  if (!whole(packet_ms.substr(eq + 1), 600000, ms)) {
    error = "--late-ack " + packet_ms + ": MS must be a whole number of milliseconds from 0 to 600000";
    return false;
  }
  // "2=1500" stores 1500 ms under key 2; naming packet 2 again replaces that delay.
  faults.late_answers[static_cast<std::uint32_t>(packet)] = std::chrono::milliseconds(ms);
  return true;
}

// How a fault option is written on the command line, and so what it takes in.
enum class FaultForm {
  kFlag,          // present or not
  kPackets,       // packet numbers from 1, comma-separated, repeatable
  kTexts,         // a text of its own form, repeatable (KIND=MS, N=MS)
  kResendMode,    // append or skip-repeat
  kMilliseconds,  // 0 to 600000
  kCount,         // a number from 0
};

// What one fault option took in; the member of its form holds it.
struct FaultInput {
  bool flag = false;
  std::vector<std::uint32_t> packets;
  std::vector<std::string> texts;
  std::string text;
  // Optional, so that a given 0 stays distinct from an option that was not given: --vanish-after 0
  // is a real request.
  std::optional<std::uint32_t> number;
};

// Puts what an option took in into the faults; the reason when it cannot.
using FaultSetter = std::string (*)(const FaultInput& input, Faults& faults);

// Applies the texts in command-line order and stops at the first bad one. Earlier texts have then
// already changed the faults, which does no harm because ParseCommandLine drops the Options on an
// error.
std::string ParseEach(const std::vector<std::string>& texts, Faults& faults,
                      bool (*parse)(const std::string&, Faults&, std::string&)) {
  for (const auto& text : texts) {
    std::string error;
    if (!parse(text, faults, error)) return error;
  }
  return {};
}

// Adds to what is there, and a number given twice is kept once.
void Insert(std::set<std::uint32_t>& packets, const std::vector<std::uint32_t>& given) {
  packets.insert(given.begin(), given.end());
}

// One row describes an option completely: AddFaultOptions reads the descriptive part before
// parsing, and SetFaults calls the setter afterwards. A new fault therefore needs a row here, and
// a new FaultForm only when its value is written in a new way.
struct FaultOption {
  const char* name;
  // Decides which member of FaultInput gets filled, so the setter must read that same member.
  FaultForm form;
  const char* type_name;  // none for a flag
  const char* help;
  // An option earlier in the table that this one cannot be given with, or none.
  const char* excludes;
  // Set after the others, so that a conflict between two of them is told
  // before a bad value of this one.
  bool set_last;
  // Runs for absent options too, with a FaultInput still at its defaults, so a setter must leave
  // the faults right in that case as well.
  FaultSetter set;
};

// In the order --help lists them.
const FaultOption kFaultOptions[] = {
    {"--refuse-probe", FaultForm::kFlag, nullptr, "Answer the probe with CMD_NAK only", nullptr, false,
     [](const FaultInput& in, Faults& f) {
       // Conditional because --ignore-probe writes the same field: a plain assignment from an
       // absent flag would undo the other option's choice.
       if (in.flag) f.probe = ProbeAnswer::kRefuse;
       return std::string();
     }},
    {"--ignore-probe", FaultForm::kFlag, nullptr, "Do not answer the probe at all", "--refuse-probe", false,
     [](const FaultInput& in, Faults& f) {
       if (in.flag) f.probe = ProbeAnswer::kIgnore;
       return std::string();
     }},
    {"--no-device-info", FaultForm::kFlag, nullptr,
     "Answer the probe with CMD_ACK but leave out the device-info reply", nullptr, false,
     [](const FaultInput& in, Faults& f) {
       // No condition needed here, as no other row writes this field.
       f.no_device_info = in.flag;
       return std::string();
     }},
    {"--delay", FaultForm::kTexts, "KIND=MS",
     "Delay one kind of answer by MS milliseconds; KIND is probe, write, packet or verdict "
     "(repeatable, e.g. --delay packet=250)",
     nullptr, false, [](const FaultInput& in, Faults& f) { return ParseEach(in.texts, f, ParseDelay); }},
    {"--refuse-write", FaultForm::kFlag, nullptr, "Answer the write request with CMD_NAK", nullptr, false,
     [](const FaultInput& in, Faults& f) {
       f.refuse_write = in.flag;
       return std::string();
     }},
    {"--nak-packet", FaultForm::kPackets, "N[,N..]", "Answer these packets with CMD_NAK and do not take them",
     nullptr, false,
     [](const FaultInput& in, Faults& f) {
       Insert(f.nak_packets, in.packets);
       return std::string();
     }},
    {"--drop-packet", FaultForm::kPackets, "N[,N..]",
     "Stay silent on these packets: not taken, not answered, as if they were lost on the way in", nullptr, false,
     [](const FaultInput& in, Faults& f) {
       Insert(f.silent_packets, in.packets);
       return std::string();
     }},
    {"--lose-ack", FaultForm::kPackets, "N[,N..]",
     "Take these packets but lose their CMD_ACK; the updater's resend is then appended a second time", nullptr,
     false,
     [](const FaultInput& in, Faults& f) {
       Insert(f.lost_ack_packets, in.packets);
       return std::string();
     }},
    {"--late-ack", FaultForm::kTexts, "N=MS",
     "Send the answer to packet N (and, after the last packet, the verdict with it) MS milliseconds "
     "after the packet arrived, instead of after the packet delay (repeatable, e.g. --late-ack 2=1500)",
     nullptr, true, [](const FaultInput& in, Faults& f) { return ParseEach(in.texts, f, ParseLateAck); }},
    {"--resends", FaultForm::kResendMode, "MODE",
     "What to do with a sound packet whose bytes repeat the packet taken just before: append (the "
     "default: append every packet taken, so a resend after a lost answer is stored twice) or "
     "skip-repeat (acknowledge it again without appending it)",
     nullptr, false,
     [](const FaultInput& in, Faults& f) {
       // The text is empty when the option is absent, which falls to the append default; the
       // IsMember check has already refused other words.
       f.resends = in.text == "skip-repeat" ? ResendHandling::kSkipRepeat : ResendHandling::kAppendEvery;
       return std::string();
     }},
    {"--always", FaultForm::kFlag, nullptr, "Packet faults strike every arrival of the packet, not only the first",
     nullptr, false,
     [](const FaultInput& in, Faults& f) {
       f.always = in.flag;
       return std::string();
     }},
    {"--no-verdict", FaultForm::kFlag, nullptr, "Acknowledge the last packet, then send no verdict", nullptr, false,
     [](const FaultInput& in, Faults& f) {
       // Shares the verdict field with --bad-verdict, hence set only when given.
       if (in.flag) f.verdict = VerdictFault::kNoVerdict;
       return std::string();
     }},
    {"--bad-verdict", FaultForm::kFlag, nullptr, "Send CMD_IMAGE_BAD even when the image is sound", "--no-verdict",
     false,
     [](const FaultInput& in, Faults& f) {
       if (in.flag) f.verdict = VerdictFault::kAlwaysBad;
       return std::string();
     }},
    {"--late-verdict", FaultForm::kMilliseconds, "MS", "Send the verdict MS milliseconds after the last CMD_ACK",
     "--no-verdict", false,
     [](const FaultInput& in, Faults& f) {
       if (!in.number) return std::string();
       // Relies on the --delay row standing earlier in the table, so that its verdict delay is
       // already stored. With --delay verdict=100 --late-verdict 200 this finds 100 and reports
       // the conflict instead of overwriting it.
       if (f.verdict_delay.count() != 0) {
         return std::string("--late-verdict and --delay verdict=MS both set the verdict delay");
       }
       f.verdict_delay = std::chrono::milliseconds(*in.number);
       return std::string();
     }},
    {"--vanish-after", FaultForm::kCount, "N",
     "After answering N data packets (0: right after the write request), disappear: no "
     "more answers, and the ports go away",
     nullptr, false,
     [](const FaultInput& in, Faults& f) {
       // Copies the optional as it is: empty means the controller does not vanish, 0 means right
       // after the write request.
       f.vanish_after_packets = in.number;
       return std::string();
     }},
    {"--silent-after", FaultForm::kCount, "N",
     "After answering N data packets (0: right after the write request), answer nothing more; the "
     "ports stay, as with a controller that hangs",
     "--vanish-after", false,
     [](const FaultInput& in, Faults& f) {
       f.silent_after_packets = in.number;
       return std::string();
     }},
};

// Follows the table, so the arrays sized by it grow with a new row.
constexpr std::size_t kFaultCount = std::size(kFaultOptions);

// Where CLI11 puts what it reads, before it becomes Options.
struct CommandLine {
  std::string api = "auto";
  std::string rawmidi;
  std::string name{kDefaultDeviceName};
  int count = 1;
  // Entry i belongs to row i of kFaultOptions; AddFaultOptions and SetFaults both rely on this.
  std::array<FaultInput, kFaultCount> faults;
  std::string out_path;
  std::string expect_path;
  bool once = false;
  bool verbose = false;
};

void AddServiceOptions(CLI::App& app, CommandLine& line) {
  pyrlen::midi::AddApiOption(app, line.api,
                             "MIDI service: alsa, jack or auto (ALSA when a sequencer is present, else JACK); the "
                             "default is PYRLEN_MIDI_API when set, as for the updater, else auto");
  // Not declared as excluding --api: when both are given, RunProgram's host choice looks at
  // rawmidi first and the api value goes unused.
  app.add_option("--rawmidi", line.rawmidi,
                 "Be the controller behind this ALSA raw MIDI device (e.g. hw:1,0; amidi -l lists them) "
                 "instead of a port of the sequencer or JACK; one controller, --api does not apply")
      ->type_name("DEVICE");
  // The length is not checked here because it depends on --count, which may come later on the
  // command line; SetControllers checks both together.
  app.add_option("--name", line.name, "Device name, at most 31 characters (default: \"Pyrlen Virtual Controller\")")
      ->type_name("NAME");
  // Checked during the parse, so the code after it sees a count from 1 to 64.
  app.add_option("--count", line.count, "Show N controllers at once (1 to 64), named \"NAME 1\" ... \"NAME N\"")
      ->type_name("N")
      ->check(Unnamed(CLI::Range(1, 64)));
}

// Binds the option to the input member of its form and attaches the checks that a single value can
// be given. The Texts form has no check here, since its KIND=MS and N=MS values are parsed later
// by the setters.
CLI::Option* AddFaultOption(CLI::App& app, const FaultOption& option, FaultInput& input) {
  switch (option.form) {
    case FaultForm::kFlag:
      return app.add_flag(option.name, input.flag, option.help);
    case FaultForm::kPackets:
      // The delimiter splits "3,5" into packets 3 and 5, and a zero is refused by the Positive
      // check.
      return app.add_option(option.name, input.packets, option.help)
          ->type_name(option.type_name)
          ->delimiter(',')
          ->check(Positive());
    case FaultForm::kTexts:
      return app.add_option(option.name, input.texts, option.help)->type_name(option.type_name);
    case FaultForm::kResendMode:
      return app.add_option(option.name, input.text, option.help)
          ->type_name(option.type_name)
          ->check(Unnamed(CLI::IsMember({"append", "skip-repeat"})));
    case FaultForm::kMilliseconds:
      return app.add_option(option.name, input.number, option.help)
          ->type_name(option.type_name)
          ->check(Unnamed(CLI::Range(0, 600000)));
    case FaultForm::kCount:
      return app.add_option(option.name, input.number, option.help)
          ->type_name(option.type_name)
          ->check(Unnamed(CLI::NonNegativeNumber));
  }
  // Reached only with a value outside the enum. AddFaultOptions uses the result without a null
  // check, so a new form needs its own case above.
  return nullptr;
}

void AddFaultOptions(CLI::App& app, CommandLine& line) {
  const char* group = "Faults (each one changes what goes on the wire)";
  // Keeps the CLI11 handle of each row at the row's index, so that a later row can name an earlier
  // one as excluded.
  std::array<CLI::Option*, kFaultCount> added{};
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    const FaultOption& option = kFaultOptions[i];
    added[i] = AddFaultOption(app, option, line.faults[i])->group(group);
    if (option.excludes == nullptr) continue;
    // Searches only the rows already added, because excludes() needs an existing option:
    // --bad-verdict finds --no-verdict this way. A name that stands later in the table would match
    // nothing, and the exclusion would silently not apply.
    for (std::size_t j = 0; j < i; ++j) {
      // The string_view makes this compare the characters; two const char pointers would compare
      // addresses.
      if (std::string_view(kFaultOptions[j].name) == option.excludes) added[i]->excludes(added[j]);
    }
  }
}

void AddRunOptions(CLI::App& app, CommandLine& line) {
  app.add_option("--out", line.out_path, "Write the image received to FILE when the program ends "
                                         "(with --count, FILE.1, FILE.2 ...)")
      ->type_name("FILE");
  // A missing file ends the parse as a usage error. The contents are read later, in RunProgram.
  app.add_option("--expect", line.expect_path,
                 "Exit 0 only if exactly the bytes of FILE arrived and CMD_IMAGE_OK was sent for them "
                 "(by any controller)")
      ->type_name("FILE")
      ->check(Unnamed(CLI::ExistingFile));
  app.add_flag("--once", line.once,
               "Exit when the first update is over: its verdict has been sent (or, with --no-verdict, the last "
               "CMD_ACK), the controller vanished, or the updater has been silent for 8 s after talking to it");
  app.add_flag("-v,--verbose", line.verbose,
               "Print one line per message in and out, and a summary at the end");
}

// The service, the name and the number of controllers; the reason when they
// do not go together.
std::string SetControllers(const CommandLine& line, Options& options) {
  // A name that ParseApiName does not know counts as auto.
  switch (pyrlen::midi::ParseApiName(line.api).value_or(pyrlen::midi::Api::Auto)) {
    case pyrlen::midi::Api::Alsa: options.api = Api::kAlsa; break;
    case pyrlen::midi::Api::Jack: options.api = Api::kJack; break;
    case pyrlen::midi::Api::Auto: options.api = Api::kAuto; break;
  }
  // Takes the count along because the number added to each name uses up part of the permitted
  // length.
  if (auto why = CheckDeviceName(line.name, line.count); !why.empty()) return "--name: " + why;
  options.name = line.name;
  options.count = line.count;
  if (!line.rawmidi.empty()) {
    // A raw MIDI device stands for one controller, and StartRawMidiHost requires an Engine that
    // holds exactly one.
    if (line.count != 1) return "--rawmidi: one controller per raw MIDI device; --count must be 1";
    options.rawmidi = line.rawmidi;
  }
  return {};
}

std::string SetFaults(const CommandLine& line, Faults& faults) {
  // Two passes over the table: first the rows without set_last, then those with it. Given a
  // malformed --late-ack together with --delay verdict=100 and --late-verdict 200, the first pass
  // returns the conflict and the bad --late-ack text is not reached.
  for (const bool last : {false, true}) {
    for (std::size_t i = 0; i < kFaultCount; ++i) {
      if (kFaultOptions[i].set_last != last) continue;
      if (auto why = kFaultOptions[i].set(line.faults[i], faults); !why.empty()) return why;
    }
  }
  return {};
}

void SetRun(const CommandLine& line, Options& options) {
  // An empty path leaves the optional unset, which RunProgram takes as the option not being given.
  if (!line.out_path.empty()) options.out = line.out_path;
  if (!line.expect_path.empty()) options.expect = line.expect_path;
  options.once = line.once;
  options.verbose = line.verbose;
}

// For errors found after CLI11 has finished, which it cannot print itself. The empty options tell
// main to return the exit status at once.
ParsedCommandLine UsageError(std::ostream& err, const std::string& text) {
  err << "pyrlen-sim: " << text << "\nRun with --help for more information.\n";
  return ParsedCommandLine{std::nullopt, exit_code::kUsage};
}

}  // namespace

// The order is fixed: register the options, parse, then convert. The conversion reads line, which
// holds only defaults until the parse has run.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(kDescription, "pyrlen-sim");
  app.footer(kFooter);
  app.get_formatter()->column_width(30);
  // CLI11 keeps references to these members and writes through them in parse, so line must stay in
  // place and alive until parse returns.
  CommandLine line;
  AddServiceOptions(app, line);
  AddFaultOptions(app, line);
  AddRunOptions(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by an exception too. exit() prints help to out and errors to err, and
    // returns 0 for help.
    const int code = app.exit(e, out, err);
    // CLI11 has its own code for each kind of error; all nonzero ones become the single usage
    // status that --help documents.
    return {std::nullopt, code == 0 ? exit_code::kOk : exit_code::kUsage};
  }

  Options options;
  if (auto why = SetControllers(line, options); !why.empty()) return UsageError(err, why);
  if (auto why = SetFaults(line, options.faults); !why.empty()) return UsageError(err, why);
  SetRun(line, options);
  return {std::move(options), exit_code::kOk};
}

}  // namespace pyrlen::sim
