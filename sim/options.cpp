#include "sim/options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <ostream>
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
  v.description("");
  return v;
}
CLI::Validator Positive() { return Unnamed(CLI::PositiveNumber); }

bool ParseDelay(const std::string& kind_ms, Faults& faults, std::string& error) {
  const auto eq = kind_ms.find('=');
  const std::string kind = kind_ms.substr(0, eq);
  if (eq == std::string::npos) {
    error = "--delay " + kind_ms + ": expected KIND=MS, e.g. packet=150";
    return false;
  }
  const std::string ms_text = kind_ms.substr(eq + 1);
  unsigned long ms = 0;
  const auto [end, ec] = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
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
  if (!whole(packet_ms.substr(0, eq), 0xFFFFFFFFul, packet) || packet == 0) {
    error = "--late-ack " + packet_ms + ": N must be a packet number from 1";
    return false;
  }
  if (!whole(packet_ms.substr(eq + 1), 600000, ms)) {
    error = "--late-ack " + packet_ms + ": MS must be a whole number of milliseconds from 0 to 600000";
    return false;
  }
  faults.late_answers[static_cast<std::uint32_t>(packet)] = std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(kDescription, "pyrlen-sim");
  app.footer(kFooter);
  app.get_formatter()->column_width(30);

  std::string api = "auto";
  std::string rawmidi;
  std::string name(kDefaultDeviceName);
  int count = 1;
  bool refuse_probe = false, ignore_probe = false, no_device_info = false, refuse_write = false;
  bool always = false, bad_verdict = false, no_verdict = false;
  std::vector<std::string> delays, late_acks;
  std::string resends = "append";
  std::vector<std::uint32_t> nak_packets, silent_packets, lost_ack_packets;
  std::optional<std::uint32_t> late_verdict, vanish_after, silent_after;
  std::string out_path, expect_path;
  bool once = false, verbose = false;

  pyrlen::midi::AddApiOption(app, api,
                             "MIDI service: alsa, jack or auto (ALSA when a sequencer is present, else JACK); the "
                             "default is PYRLEN_MIDI_API when set, as for the updater, else auto");
  app.add_option("--rawmidi", rawmidi,
                 "Be the controller behind this ALSA raw MIDI device (e.g. hw:1,0; amidi -l lists them) "
                 "instead of a port of the sequencer or JACK; one controller, --api does not apply")
      ->type_name("DEVICE");
  app.add_option("--name", name, "Device name, at most 31 characters (default: \"Pyrlen Virtual Controller\")")
      ->type_name("NAME");
  app.add_option("--count", count, "Show N controllers at once (1 to 64), named \"NAME 1\" ... \"NAME N\"")
      ->type_name("N")
      ->check(Unnamed(CLI::Range(1, 64)));

  auto* faults_group = "Faults (each one changes what goes on the wire)";
  auto* rp = app.add_flag("--refuse-probe", refuse_probe, "Answer the probe with CMD_NAK only")->group(faults_group);
  app.add_flag("--ignore-probe", ignore_probe, "Do not answer the probe at all")->group(faults_group)->excludes(rp);
  app.add_flag("--no-device-info", no_device_info,
               "Answer the probe with CMD_ACK but leave out the device-info reply")
      ->group(faults_group);
  app.add_option("--delay", delays,
                 "Delay one kind of answer by MS milliseconds; KIND is probe, write, packet or verdict "
                 "(repeatable, e.g. --delay packet=250)")
      ->type_name("KIND=MS")
      ->group(faults_group);
  app.add_flag("--refuse-write", refuse_write, "Answer the write request with CMD_NAK")->group(faults_group);
  app.add_option("--nak-packet", nak_packets, "Answer these packets with CMD_NAK and do not take them")
      ->type_name("N[,N..]")
      ->delimiter(',')
      ->check(Positive())
      ->group(faults_group);
  app.add_option("--drop-packet", silent_packets,
                 "Stay silent on these packets: not taken, not answered, as if they were lost on the way in")
      ->type_name("N[,N..]")
      ->delimiter(',')
      ->check(Positive())
      ->group(faults_group);
  app.add_option("--lose-ack", lost_ack_packets,
                 "Take these packets but lose their CMD_ACK; the updater's resend is then appended a second time")
      ->type_name("N[,N..]")
      ->delimiter(',')
      ->check(Positive())
      ->group(faults_group);
  app.add_option("--late-ack", late_acks,
                 "Send the answer to packet N (and, after the last packet, the verdict with it) MS milliseconds "
                 "after the packet arrived, instead of after the packet delay (repeatable, e.g. --late-ack 2=1500)")
      ->type_name("N=MS")
      ->group(faults_group);
  app.add_option("--resends", resends,
                 "What to do with a sound packet whose bytes repeat the packet taken just before: append (the "
                 "default: append every packet taken, so a resend after a lost answer is stored twice) or "
                 "skip-repeat (acknowledge it again without appending it)")
      ->type_name("MODE")
      ->check(Unnamed(CLI::IsMember({"append", "skip-repeat"})))
      ->group(faults_group);
  app.add_flag("--always", always, "Packet faults strike every arrival of the packet, not only the first")
      ->group(faults_group);
  auto* nv = app.add_flag("--no-verdict", no_verdict, "Acknowledge the last packet, then send no verdict")
                 ->group(faults_group);
  app.add_flag("--bad-verdict", bad_verdict, "Send CMD_IMAGE_BAD even when the image is sound")
      ->group(faults_group)
      ->excludes(nv);
  app.add_option("--late-verdict", late_verdict, "Send the verdict MS milliseconds after the last CMD_ACK")
      ->type_name("MS")
      ->check(Unnamed(CLI::Range(0, 600000)))
      ->group(faults_group)
      ->excludes(nv);
  auto* va = app.add_option("--vanish-after", vanish_after,
                             "After answering N data packets (0: right after the write request), disappear: no "
                             "more answers, and the ports go away")
                 ->type_name("N")
                 ->check(Unnamed(CLI::NonNegativeNumber))
                 ->group(faults_group);
  app.add_option("--silent-after", silent_after,
                 "After answering N data packets (0: right after the write request), answer nothing more; the "
                 "ports stay, as with a controller that hangs")
      ->type_name("N")
      ->check(Unnamed(CLI::NonNegativeNumber))
      ->group(faults_group)
      ->excludes(va);

  app.add_option("--out", out_path, "Write the image received to FILE when the program ends "
                                    "(with --count, FILE.1, FILE.2 ...)")
      ->type_name("FILE");
  app.add_option("--expect", expect_path,
                 "Exit 0 only if exactly the bytes of FILE arrived and CMD_IMAGE_OK was sent for them "
                 "(by any controller)")
      ->type_name("FILE")
      ->check(Unnamed(CLI::ExistingFile));
  app.add_flag("--once", once,
               "Exit when the first update is over: its verdict has been sent (or, with --no-verdict, the last "
               "CMD_ACK), the controller vanished, or the updater has been silent for 8 s after talking to it");
  app.add_flag("-v,--verbose", verbose,
               "Print one line per message in and out, and a summary at the end");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return {std::nullopt, code == 0 ? exit_code::kOk : exit_code::kUsage};
  }

  auto usage_error = [&](const std::string& text) {
    err << "pyrlen-sim: " << text << "\nRun with --help for more information.\n";
    return ParsedCommandLine{std::nullopt, exit_code::kUsage};
  };

  Options options;
  switch (pyrlen::midi::ParseApiName(api).value_or(pyrlen::midi::Api::Auto)) {
    case pyrlen::midi::Api::Alsa: options.api = Api::kAlsa; break;
    case pyrlen::midi::Api::Jack: options.api = Api::kJack; break;
    case pyrlen::midi::Api::Auto: options.api = Api::kAuto; break;
  }
  if (auto why = CheckDeviceName(name, count); !why.empty()) return usage_error("--name: " + why);
  options.name = name;
  options.count = count;
  if (!rawmidi.empty()) {
    if (count != 1) return usage_error("--rawmidi: one controller per raw MIDI device; --count must be 1");
    options.rawmidi = rawmidi;
  }

  Faults& f = options.faults;
  f.probe = refuse_probe ? ProbeAnswer::kRefuse : ignore_probe ? ProbeAnswer::kIgnore : ProbeAnswer::kAcknowledge;
  f.no_device_info = no_device_info;
  f.refuse_write = refuse_write;
  f.nak_packets.insert(nak_packets.begin(), nak_packets.end());
  f.silent_packets.insert(silent_packets.begin(), silent_packets.end());
  f.lost_ack_packets.insert(lost_ack_packets.begin(), lost_ack_packets.end());
  f.always = always;
  f.verdict = no_verdict ? VerdictFault::kNoVerdict : bad_verdict ? VerdictFault::kAlwaysBad : VerdictFault::kNone;
  for (const auto& delay : delays) {
    std::string error;
    if (!ParseDelay(delay, f, error)) return usage_error(error);
  }
  if (late_verdict) {
    if (f.verdict_delay.count() != 0) return usage_error("--late-verdict and --delay verdict=MS both set the verdict delay");
    f.verdict_delay = std::chrono::milliseconds(*late_verdict);
  }
  for (const auto& late_ack : late_acks) {
    std::string error;
    if (!ParseLateAck(late_ack, f, error)) return usage_error(error);
  }
  f.resends = resends == "skip-repeat" ? ResendHandling::kSkipRepeat : ResendHandling::kAppendEvery;
  f.vanish_after_packets = vanish_after;
  f.silent_after_packets = silent_after;

  if (!out_path.empty()) options.out = out_path;
  if (!expect_path.empty()) options.expect = expect_path;
  options.once = once;
  options.verbose = verbose;
  return {std::move(options), exit_code::kOk};
}

}  // namespace pyrlen::sim
