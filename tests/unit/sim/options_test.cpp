// pyrlen-sim's command line: every fault option lands in Faults, and bad
// command lines end with status 2.
#include "sim/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace pyrlen::sim {
namespace {

using namespace std::chrono_literals;

// Checks how a command line becomes Options: the defaults, the effect of each fault option on
// Faults, the choice of the MIDI service, and the messages for bad input. Parse puts the program
// name in front, as main would receive it, runs ParseCommandLine with string streams and can hand
// back the error text. A result without options means that the program should end with
// exit_status, which is 0 for help and 2 for a bad command line. Several cases change
// PYRLEN_MIDI_API for the whole process, so each clears it again.
ParsedCommandLine Parse(std::vector<std::string> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "pyrlen-sim");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, so args must not change once this loop has started.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
  if (err_text != nullptr) *err_text = err.str();
  return parsed;
}

TEST(SimOptions, DefaultsAreASoundControllerOnTheDefaultName) {
  ::unsetenv("PYRLEN_MIDI_API");
  // The variable is cleared first, since a value left in the developer's environment would replace
  // the automatic choice expected below.
  const auto parsed = Parse({});
  ASSERT_TRUE(parsed.options);
  const Options& o = *parsed.options;
  EXPECT_EQ(o.name, "Pyrlen Virtual Controller");
  EXPECT_EQ(o.count, 1);
  EXPECT_EQ(o.api, Api::kAuto);
  EXPECT_EQ(DescribeFaults(o.faults), "none");
  EXPECT_FALSE(o.once);
  EXPECT_FALSE(o.out);
}

TEST(SimOptions, EveryFaultOptionSetsItsFault) {
  struct Case {
    const char* description;
    std::vector<std::string> args;
    std::function<bool(const Faults&)> holds;
  };
  // Each row's check looks at the fields its options should set. DescribeFaults is printed on
  // failure to show what was set instead.
  const Case cases[] = {
      {"refuse probe", {"--refuse-probe"}, [](const Faults& f) { return f.probe == ProbeAnswer::kRefuse; }},
      {"ignore probe", {"--ignore-probe"}, [](const Faults& f) { return f.probe == ProbeAnswer::kIgnore; }},
      {"no device info", {"--no-device-info"}, [](const Faults& f) { return f.no_device_info; }},
      {"refuse write", {"--refuse-write"}, [](const Faults& f) { return f.refuse_write; }},
      {"delays",
       {"--delay", "probe=5", "--delay", "write=60", "--delay", "packet=250", "--delay", "verdict=7"},
       [](const Faults& f) {
         // One option given four times must fill four separate fields; the values all differ, so a
         // mix-up of two kinds would show.
         return f.probe_delay == 5ms && f.write_delay == 60ms && f.packet_delay == 250ms && f.verdict_delay == 7ms;
       }},
      {"nak packets, comma list and repeat",
       {"--nak-packet", "3,5", "--nak-packet", "9"},
       [](const Faults& f) { return f.nak_packets == std::set<std::uint32_t>{3, 5, 9} && !f.always; }},
      {"drop packet always",
       {"--drop-packet", "2", "--always"},
       [](const Faults& f) { return f.silent_packets == std::set<std::uint32_t>{2} && f.always; }},
      {"lose ack", {"--lose-ack", "4"}, [](const Faults& f) { return f.lost_ack_packets == std::set<std::uint32_t>{4}; }},
      {"bad verdict", {"--bad-verdict"}, [](const Faults& f) { return f.verdict == VerdictFault::kAlwaysBad; }},
      {"no verdict", {"--no-verdict"}, [](const Faults& f) { return f.verdict == VerdictFault::kNoVerdict; }},
      {"late verdict", {"--late-verdict", "300"}, [](const Faults& f) { return f.verdict_delay == 300ms; }},
      {"vanish", {"--vanish-after", "3"}, [](const Faults& f) { return f.vanish_after_packets == 3u; }},
      {"vanish after the write request", {"--vanish-after", "0"},
       [](const Faults& f) { return f.vanish_after_packets == 0u; }},
      {"hang", {"--silent-after", "0"}, [](const Faults& f) { return f.silent_after_packets == 0u; }},
      {"late acks",
       {"--late-ack", "2=1500", "--late-ack", "7=0"},
       [](const Faults& f) {
         // A delay of 0 ms is a valid entry and must be kept in the map, although packet number 0
         // is not allowed.
         return f.late_answers == std::map<std::uint32_t, std::chrono::milliseconds>{{2, 1500ms}, {7, 0ms}};
       }},
      {"append every packet", {"--resends", "append"},
       [](const Faults& f) { return f.resends == ResendHandling::kAppendEvery; }},
      {"skip an exact repeat", {"--resends", "skip-repeat"},
       [](const Faults& f) { return f.resends == ResendHandling::kSkipRepeat; }},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed.options) << c.description;
    EXPECT_TRUE(c.holds(parsed.options->faults)) << c.description << ": " << DescribeFaults(parsed.options->faults);
  }
}

TEST(SimOptions, ApiFollowsTheUpdatersVariableUnlessGiven) {
  ::setenv("PYRLEN_MIDI_API", "jack", 1);
  // Both command lines are parsed before the variable is cleared and before any assertion, so a
  // failure cannot leave it set for later cases. The second one names alsa while the variable says
  // jack, which shows that the option wins.
  const auto from_env = Parse({});
  const auto given = Parse({"--api", "alsa"});
  ::unsetenv("PYRLEN_MIDI_API");
  ASSERT_TRUE(from_env.options && given.options);
  EXPECT_EQ(from_env.options->api, Api::kJack);
  EXPECT_EQ(given.options->api, Api::kAlsa);
}

// The updater's parser: any case, auto included, one error text.
TEST(SimOptions, ApiNamesAreReadAsTheUpdaterReadsThem) {
  struct Case {
    const char* env;
    std::vector<std::string> args;
    std::optional<Api> api;
  };
  // A row without an api value expects the parse to fail. Each row needs a variable or an
  // argument, because the failure text falls back on the last argument when env is null.
  const Case cases[] = {
      {"JACK", {}, Api::kJack},           {"auto", {}, Api::kAuto},          {nullptr, {"--api", "Alsa"}, Api::kAlsa},
      {nullptr, {"--api", "AUTO"}, Api::kAuto}, {"coremidi", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) ::setenv("PYRLEN_MIDI_API", c.env, 1);
    std::string error;
    const auto parsed = Parse(c.args, &error);
    ::unsetenv("PYRLEN_MIDI_API");
    if (c.api) {
      ASSERT_TRUE(parsed.options) << (c.env ? c.env : c.args.back()) << ": " << error;
      EXPECT_EQ(parsed.options->api, *c.api);
    } else {
      EXPECT_FALSE(parsed.options);
      EXPECT_EQ(parsed.exit_status, 2);
      // The text names coremidi, so another failing row would need its own expected message.
      EXPECT_NE(error.find("'coremidi' names no MIDI service; the values are auto, alsa and jack (in any case)"),
                std::string::npos)
          << error;
    }
  }
}

TEST(SimOptions, ProgramOptions) {
  const auto parsed = Parse({"--api", "jack", "--name", "Bench", "--count", "3", "--out", "/tmp/x.bin", "--once", "-v"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->api, Api::kJack);
  EXPECT_EQ(parsed.options->name, "Bench");
  EXPECT_EQ(parsed.options->count, 3);
  EXPECT_EQ(parsed.options->out, std::filesystem::path("/tmp/x.bin"));
  EXPECT_TRUE(parsed.options->once);
  EXPECT_TRUE(parsed.options->verbose);
  EXPECT_FALSE(parsed.options->rawmidi);
}

TEST(SimOptions, RawMidiDeviceWithFaults) {
  const auto parsed = Parse({"--rawmidi", "hw:1,0", "--nak-packet", "3", "--once"});
  ASSERT_TRUE(parsed.options);
  // The comma belongs to the device name and must survive whole, unlike the comma in a packet
  // list, which separates numbers.
  EXPECT_EQ(parsed.options->rawmidi, std::optional<std::string>("hw:1,0"));
  EXPECT_EQ(parsed.options->faults.nak_packets.count(3), 1u);
}

TEST(SimOptions, BadCommandLinesExitWithStatusTwo) {
  struct Case {
    const char* description;
    std::vector<std::string> args;
    const char* message;
  };
  // The message column holds the part of the error that helps the user, such as the option's name
  // or the rule broken. A name may have 31 characters; with two controllers a number is added, so
  // 30 characters become 32 and are refused too. The row with both a bad late ack and a doubled
  // verdict delay fixes which of the two errors is reported.
  const Case cases[] = {
      {"unknown option", {"--frobnicate"}, "frobnicate"},
      {"unknown api", {"--api", "coreaudio"}, "coreaudio"},
      {"count 0", {"--count", "0"}, "--count"},
      {"count 65", {"--count", "65"}, "--count"},
      {"name of 32 characters", {"--name", std::string(32, 'x')}, "has 32 characters, at most 31 fit"},
      {"numbered name too long", {"--name", std::string(30, 'x'), "--count", "2"}, "has 32 characters"},
      {"name with a colon", {"--name", "a:b"}, "':'"},
      {"empty name", {"--name", ""}, "empty"},
      {"refuse and ignore probe", {"--refuse-probe", "--ignore-probe"}, "excludes"},
      {"no verdict and bad verdict", {"--no-verdict", "--bad-verdict"}, "excludes"},
      {"delay without =", {"--delay", "packet"}, "expected KIND=MS"},
      {"delay of unknown kind", {"--delay", "reply=5"}, "KIND must be probe, write, packet or verdict"},
      {"delay not a number", {"--delay", "packet=abc"}, "MS must be a whole number"},
      {"verdict delay twice", {"--delay", "verdict=5", "--late-verdict", "6"}, "both set the verdict delay"},
      {"verdict delay twice, told before a bad late ack",
       {"--late-ack", "2", "--delay", "verdict=5", "--late-verdict", "6"},
       "both set the verdict delay"},
      {"packet 0", {"--nak-packet", "0"}, "--nak-packet"},
      {"vanish after -1", {"--vanish-after", "-1"}, "--vanish-after"},
      {"vanish and hang", {"--vanish-after", "2", "--silent-after", "3"}, "excludes"},
      {"late ack without =", {"--late-ack", "2"}, "expected N=MS"},
      {"late ack of packet 0", {"--late-ack", "0=100"}, "N must be a packet number"},
      {"late ack too late", {"--late-ack", "1=600001"}, "MS must be a whole number"},
      {"unknown resend mode", {"--resends", "dedupe"}, "dedupe"},
      {"expect a missing file", {"--expect", "/nonexistent/fw.bin"}, "/nonexistent/fw.bin"},
      {"two controllers on one raw MIDI device", {"--rawmidi", "hw:1,0", "--count", "2"}, "--count must be 1"},
  };
  for (const auto& c : cases) {
    std::string err;
    const auto parsed = Parse(c.args, &err);
    EXPECT_FALSE(parsed.options) << c.description;
    EXPECT_EQ(parsed.exit_status, exit_code::kUsage) << c.description;
    // The status alone would not show that the intended rule refused the command line, so the text
    // is checked as well.
    EXPECT_THAT(err, ::testing::HasSubstr(c.message))
        << c.description;
  }
}

TEST(SimOptions, HelpExitsWithZeroAndNamesTheExitCodes) {
  std::vector<const char*> argv = {"pyrlen-sim", "--help"};
  std::ostringstream out, err;
  const auto parsed = ParseCommandLine(2, argv.data(), out, err);
  // Help also returns no options, just like an error; a caller has to go by exit_status to tell
  // the two apart.
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exit_status, 0);
  for (const char* text : {"Exit codes:", "--nak-packet", "--vanish-after", "--silent-after", "--late-ack",
                           "--resends", "append every packet", "NAME (capture)", "no MIDI service"}) {
    // The help must go to the output stream and not to the error stream, so only out is searched.
    EXPECT_THAT(out.str(), ::testing::HasSubstr(text));
  }
}

}  // namespace
}  // namespace pyrlen::sim
