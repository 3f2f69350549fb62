// The controller's state machine: what it answers, what it takes into the
// image, and what each fault changes on the wire.
#include "sim/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/sim/table_messages.h"

namespace pyrlen::sim {
namespace {

using namespace std::chrono_literals;
using testing::Ack;
using testing::Bytes;
using testing::DeviceInfo;
using testing::ImageBad;
using testing::ImageOk;
using testing::Nak;
using testing::Packet;
using testing::Probe;
using testing::SumOf;
using testing::TestImage;
using testing::WriteRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds a Controller one complete message at a time and checks its replies, the image it gathers,
// its counters and its trace. Send and Delays both call OnMessage and keep one half of each reply,
// so either call moves the state machine on and one arrival must go through just one of them.
// Transfer builds on Send: it announces an image, sends it in packets of up to 512 bytes and
// returns the answers to the last one, where a verdict is due. Faults are given at construction
// and number packets from 1. Delays are compared as values, so nothing waits.
std::vector<Bytes> Send(Controller& c, const Bytes& message) {
  std::vector<Bytes> out;
  for (const auto& r : c.OnMessage(message)) out.push_back(r.bytes);
  return out;
}

// Each delay counts from the arrival of the message, not from the reply before it, so a verdict's
// value already contains that of its acknowledgement. Calling Send afterwards to see the bytes
// would deliver the message a second time.
std::vector<std::chrono::milliseconds> Delays(Controller& c, const Bytes& message) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& r : c.OnMessage(message)) out.push_back(r.delay);
  return out;
}

// Matches a fragment, so a case can pin the reason for a refusal without fixing the whole line. It
// needs a controller without a sink, because SetTrace sends the lines there instead of to
// TraceLines.
bool AnyTraceContains(const Controller& c, const std::string& text) {
  for (const auto& line : c.TraceLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Sends the write request and every 512-byte packet; returns the replies to
// the last packet.
std::vector<Bytes> Transfer(Controller& c, const Bytes& image, std::uint32_t announced_sum) {
  EXPECT_THAT(Send(c, WriteRequest(static_cast<std::uint32_t>(image.size()), announced_sum)), ElementsAre(Ack()));
  std::vector<Bytes> last;
  for (std::size_t off = 0; off < image.size(); off += 512) {
    // The last packet carries what is left: 1000 bytes go out as 512 and then 488.
    const std::size_t n = std::min<std::size_t>(512, image.size() - off);
    last = Send(c, Packet(image, off, n));
    // Only the packets before the last must earn a lone ACK. The last answer is left to the
    // caller, since it may hold a verdict or show a fault. An empty image sends no packet and
    // returns an empty list.
    if (off + n < image.size()) {
      EXPECT_THAT(last, ElementsAre(Ack())) << "packet at offset " << off;
    }
  }
  return last;
}

TEST(SimController, ProbeIsAnsweredWithAckThenDeviceInfo) {
  Controller c;
  const auto replies = c.OnMessage(Probe());
  ASSERT_EQ(replies.size(), 2u);
  // The bytes are spelled out here so that the Ack and DeviceInfo helpers used elsewhere are not
  // the only measure. Both replies share their first nine bytes; the tenth tells them apart, 04
  // for the ACK and 02 for the device info.
  EXPECT_EQ(replies[0].bytes, (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7}));
  EXPECT_EQ(replies[1].bytes, (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x02, 0x04, 0x00, 0x01,
                                     0x00, 0x00, 0x00, 0xF7}));
  EXPECT_EQ(replies[0].delay, 0ms);
  EXPECT_EQ(replies[1].delay, 0ms);
}

TEST(SimController, ImagesOfEverySizeArriveWholeAndAreAccepted) {
  struct Case {
    const char* description;
    std::size_t size;
    std::uint32_t packets;
  };
  // The sizes sit on both sides of the packet limit: 512 still fits in one packet and 513 needs a
  // second with a single byte. For 5000, nine full packets carry 4608 bytes and the tenth carries
  // 392.
  const Case cases[] = {
      {"1 byte", 1, 1}, {"512 bytes", 512, 1}, {"513 bytes", 513, 2}, {"1000 bytes", 1000, 2}, {"5000 bytes", 5000, 10},
  };
  for (const auto& c : cases) {
    // A fresh controller for each row, because the counters below are compared as totals.
    Controller controller;
    const Bytes image = TestImage(c.size);
    EXPECT_THAT(Transfer(controller, image, SumOf(image)), ElementsAre(Ack(), ImageOk())) << c.description;
    EXPECT_EQ(controller.ReceivedImage(), image) << c.description;
    EXPECT_TRUE(controller.ImageAccepted()) << c.description;
    EXPECT_TRUE(controller.ImageComplete()) << c.description;
    EXPECT_EQ(controller.Stats().packets_taken, c.packets) << c.description;
    EXPECT_EQ(controller.Stats().image_bytes, c.size) << c.description;
    EXPECT_EQ(controller.Stats().naks, 0u) << c.description;
  }
}

TEST(SimController, EmptyImageIsAcknowledgedButNeverCompleted) {
  Controller c;
  // A length of 0 is acknowledged and opens a transfer like any other, but no verdict comes with
  // the ACK. One byte is then already more than was announced.
  EXPECT_THAT(Send(c, WriteRequest(0, 0)), ElementsAre(Ack()));
  EXPECT_TRUE(c.TransferOpen());
  // No packet can belong to an empty image.
  EXPECT_THAT(Send(c, Packet(Bytes{0x01})), ElementsAre(Nak()));
  EXPECT_TRUE(c.ReceivedImage().empty());
  EXPECT_FALSE(c.ImageAccepted());
  EXPECT_TRUE(AnyTraceContains(c, "would bring the image to 1 bytes, 0 were announced"));
}

TEST(SimController, VerdictComparesTheSumInTwentyEightBits) {
  const Bytes image = TestImage(1000);
  const std::uint32_t sum = SumOf(image);
  struct Case {
    const char* description;
    std::uint32_t announced_sum;
    Bytes verdict;
  };
  // A thousand bytes sum to at most 255000, so adding one cannot wrap and bit 28 starts out clear.
  // Setting it changes nothing within the low 28 bits, which is why the third row expects the same
  // verdict as the first.
  const Case cases[] = {
      {"true sum", sum, ImageOk()},
      {"sum one off", sum + 1, ImageBad()},
      {"sum with bit 28 set (lost on the way)", sum | 0x10000000u, ImageOk()},
  };
  for (const auto& c : cases) {
    Controller controller;
    EXPECT_THAT(Transfer(controller, image, c.announced_sum), ElementsAre(Ack(), c.verdict)) << c.description;
    // The expected flag is derived from the verdict, so the wire and the controller's own state
    // must agree in each row.
    EXPECT_EQ(controller.ImageAccepted(), c.verdict == ImageOk()) << c.description;
    EXPECT_EQ(controller.ReceivedImage(), image) << c.description;
  }
}

TEST(SimController, SumsBeyondTwentyEightBitsAreComparedInTheirLowBits) {
  // 1052700 bytes of FF sum to 268438500, above 2^28 (268435456): only the
  // low 28 bits travel in the write request.
  const Bytes image(1052700, 0xFF);
  const std::uint32_t sum = 1052700u * 255u;
  ASSERT_GT(sum, 0x0FFFFFFFu);
  Controller good;
  // The announced value is 268438500 - 268435456 = 3044. The controller's own total must be cut to
  // 28 bits as well, or this sound image would be called bad.
  EXPECT_THAT(Transfer(good, image, sum & 0x0FFFFFFF), ElementsAre(Ack(), ImageOk()));
  Controller bad;
  EXPECT_THAT(Transfer(bad, image, (sum + 1) & 0x0FFFFFFF), ElementsAre(Ack(), ImageBad()));
}

TEST(SimController, BadPacketsAreRefusedAndNotTaken) {
  const Bytes image = TestImage(600);
  Bytes wrong_length = Packet(image, 0, 512);
  // Index 10 is the first of the two length bytes; the expected reason shows it as 03 next to the
  // untouched 08.
  wrong_length[10] = 0x03;
  Bytes wrong_top = Packet(image, 0, 512);
  // Image bytes start at index 12 and take two message bytes each, so index 13 is the second half
  // of the first one. SysEx data bytes carry seven bits, which leaves a single bit for the top
  // part: 02 is out of range.
  wrong_top[13] = 0x02;
  Bytes wrong_sum = Packet(image, 0, 512);
  // 512 image bytes fill 1024 message bytes, so the checksum field begins at index 1036. Flipping
  // its lowest bit leaves the image data intact and the byte within seven bits.
  wrong_sum[12 + 1024] ^= 0x01;
  struct Case {
    const char* description;
    Bytes packet;
    const char* reason;
  };
  const Case cases[] = {
      {"length field", wrong_length, "length field 03 08"},
      {"top part of a split byte", wrong_top, "top part 02"},
      {"packet checksum", wrong_sum, "packet checksum field"},
      {"more bytes than announced", Packet(TestImage(700), 0, 512), "would bring the image to 512 bytes, 100 were announced"},
  };
  for (const auto& c : cases) {
    Controller controller;
    // The row is recognised by its description, so that text must stay the same here and in the
    // table. Its packet is well formed and fails only because 512 bytes exceed the 100 announced.
    const std::uint32_t length = std::string(c.description) == "more bytes than announced" ? 100 : 600;
    ASSERT_THAT(Send(controller, WriteRequest(length, SumOf(image, 0, length))), ElementsAre(Ack()));
    EXPECT_THAT(Send(controller, c.packet), ElementsAre(Nak())) << c.description;
    // A refusal must come before anything is appended; a partly stored packet would shift all the
    // bytes that follow it.
    EXPECT_TRUE(controller.ReceivedImage().empty()) << c.description;
    EXPECT_TRUE(AnyTraceContains(controller, c.reason)) << c.description;
    EXPECT_EQ(controller.Stats().naks, 1u) << c.description;
  }
}

TEST(SimController, RefusedPacketCanBeSentAgain) {
  const Bytes image = TestImage(600);
  Controller c;
  ASSERT_THAT(Send(c, WriteRequest(600, SumOf(image))), ElementsAre(Ack()));
  Bytes corrupt = Packet(image, 0, 512);
  // Index 20 is the first half of image byte (20 - 12) / 2 = 4. The flip alters that byte by one,
  // so the data no longer match the packet's checksum.
  corrupt[20] ^= 0x01;
  EXPECT_THAT(Send(c, corrupt), ElementsAre(Nak()));
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  // The remaining 88 bytes complete the 600 only if the corrupt copy left nothing behind.
  EXPECT_THAT(Send(c, Packet(image, 512, 88)), ElementsAre(Ack(), ImageOk()));
  EXPECT_EQ(c.ReceivedImage(), image);
}

TEST(SimController, PacketWithoutWriteRequestIsRefused) {
  Controller c;
  // The packet itself is well formed; it is refused because no transfer is open.
  EXPECT_THAT(Send(c, Packet(Bytes{1, 2, 3})), ElementsAre(Nak()));
  EXPECT_TRUE(AnyTraceContains(c, "without an accepted write request"));
}

TEST(SimController, PacketAfterTheImageIsCompleteIsRefused) {
  Controller c;
  const Bytes image = TestImage(10);
  ASSERT_THAT(Transfer(c, image, SumOf(image)), ElementsAre(Ack(), ImageOk()));
  // Completing the image closes the transfer, so a repeat of the last packet earns a NAK. That
  // late refusal must not disturb the stored image or its acceptance.
  EXPECT_THAT(Send(c, Packet(image)), ElementsAre(Nak()));
  EXPECT_EQ(c.ReceivedImage(), image);
  EXPECT_TRUE(c.ImageAccepted());
}

TEST(SimController, ProbeInTheMiddleAbandonsTheTransfer) {
  const Bytes image = TestImage(1000);
  Controller c;
  ASSERT_THAT(Send(c, WriteRequest(1000, SumOf(image))), ElementsAre(Ack()));
  ASSERT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  // The probe gets its normal answer even in the middle of a transfer, and the price is the open
  // transfer: the packet that would have come next is refused afterwards.
  EXPECT_THAT(Send(c, Probe()), ElementsAre(Ack(), DeviceInfo()));
  EXPECT_FALSE(c.TransferOpen());
  EXPECT_THAT(Send(c, Packet(image, 512, 488)), ElementsAre(Nak()));
  EXPECT_TRUE(AnyTraceContains(c, "transfer abandoned by a probe after 512 of 1000 bytes"));
}

TEST(SimController, NewWriteRequestStartsTheImageAgain) {
  const Bytes first = TestImage(1000);
  const Bytes second(300, 0xA5);
  Controller c;
  ASSERT_THAT(Send(c, WriteRequest(1000, SumOf(first))), ElementsAre(Ack()));
  ASSERT_THAT(Send(c, Packet(first, 0, 512)), ElementsAre(Ack()));
  // Had the first 512 bytes been kept, these 300 would bring the image to 812 and be refused as
  // more than the 300 announced.
  EXPECT_THAT(Transfer(c, second, SumOf(second)), ElementsAre(Ack(), ImageOk()));
  EXPECT_EQ(c.ReceivedImage(), second);
}

TEST(SimController, MessagesForOthersAndUnknownCommandsGoUnanswered) {
  Controller c;
  Bytes foreign = Probe();
  // Bytes 1 to 3 of the message are the SysEx manufacturer ID, so this probe is addressed to
  // another maker's device.
  foreign[3] = 0x2C;
  Bytes unknown = Probe();
  // Byte 9 holds the command. With the right ID but an unknown command the message is ignored, not
  // refused, and so it counts in ignored and not as a NAK.
  unknown[9] = 0x09;
  EXPECT_THAT(Send(c, foreign), IsEmpty());
  EXPECT_THAT(Send(c, unknown), IsEmpty());
  EXPECT_THAT(Send(c, Ack()), IsEmpty());  // our own reply echoed back
  EXPECT_EQ(c.Stats().ignored, 3u);
}

TEST(SimController, MalformedProbeAndWriteRequestAreRefused) {
  Controller c;
  Bytes probe = Probe();
  // A known command with a wrong byte inside is answered with a NAK, unlike the unknown commands
  // above, which get silence.
  probe[12] = 0x01;
  EXPECT_THAT(Send(c, probe), ElementsAre(Nak()));
  Bytes request = WriteRequest(10, 10);
  request[16] = 0x01;
  EXPECT_THAT(Send(c, request), ElementsAre(Nak()));
  EXPECT_FALSE(c.TransferOpen());
}

// A resend after a lost answer. The controller keeps no sequence numbers, so
// it cannot tell a resend from the next packet: whether the image survives
// depends on where the answer was lost.
TEST(SimController, ResendAfterSilenceIsTheFirstCopyTaken) {
  const Bytes image = TestImage(1200);
  Faults f;
  // A silent packet is not taken: after its first arrival the image still has 512 bytes, so the
  // resend fits exactly where the first copy belonged.
  f.silent_packets = {2};
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(1200, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), IsEmpty());
  EXPECT_EQ(c.ReceivedImage().size(), 512u);
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), ElementsAre(Ack()));  // the updater's resend
  EXPECT_THAT(Send(c, Packet(image, 1024, 176)), ElementsAre(Ack(), ImageOk()));
  EXPECT_EQ(c.ReceivedImage(), image);
}

TEST(SimController, ResendAfterALostAckIsAppendedTwice) {
  const Bytes image = TestImage(1200);
  Faults f;
  // From outside this looks like the silent fault, since no answer comes, but the packet has been
  // stored. The image size of 1024 instead of 512 is what tells the two apart.
  f.lost_ack_packets = {2};
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(1200, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), IsEmpty());  // taken, ACK lost
  EXPECT_EQ(c.ReceivedImage().size(), 1024u);
  // The resend is taken as the third packet: 176 bytes were still announced,
  // so 512 more overrun the image and are refused, and so is every further try.
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), ElementsAre(Nak()));
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), ElementsAre(Nak()));
  EXPECT_EQ(c.ReceivedImage().size(), 1024u);
  EXPECT_FALSE(c.ImageAccepted());
}

TEST(SimController, LostAckOfTheLastPacketStillSendsTheVerdict) {
  const Bytes image = TestImage(100);
  Faults f;
  f.lost_ack_packets = {1};
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(100, SumOf(image))), ElementsAre(Ack()));
  // The fault removes the ACK alone. The packet was taken and completed the image, so the verdict
  // is still sent and is the only reply.
  EXPECT_THAT(Send(c, Packet(image)), ElementsAre(ImageOk()));
}

TEST(SimController, ProbeFaults) {
  struct Case {
    const char* description;
    Faults faults;
    std::vector<Bytes> expected;
  };
  Faults refuse;
  refuse.probe = ProbeAnswer::kRefuse;
  Faults ignore;
  ignore.probe = ProbeAnswer::kIgnore;
  Faults no_info;
  no_info.no_device_info = true;
  const Case cases[] = {
      {"sound", Faults{}, {Ack(), DeviceInfo()}},
      {"refuse", refuse, {Nak()}},
      {"ignore", ignore, {}},
      {"no device info", no_info, {Ack()}},
  };
  // Whole reply lists are compared, so a row also fails when a reply too many arrives.
  for (const auto& c : cases) {
    Controller controller(c.faults);
    EXPECT_EQ(Send(controller, Probe()), c.expected) << c.description;
  }
}

TEST(SimController, RefusedWriteRequestOpensNoTransfer) {
  Faults f;
  f.refuse_write = true;
  Controller c(f);
  // The request is a valid one, so the NAK comes from the fault. The next packet is then refused
  // as if no request had been sent.
  EXPECT_THAT(Send(c, WriteRequest(1, 1)), ElementsAre(Nak()));
  EXPECT_FALSE(c.TransferOpen());
  EXPECT_THAT(Send(c, Packet(Bytes{1})), ElementsAre(Nak()));
}

TEST(SimController, PacketFaultsStrikeOnceOrAlways) {
  const Bytes image = TestImage(1024);
  struct Case {
    const char* description;
    bool nak;  // else silent
    bool always;
    std::vector<std::vector<Bytes>> second_packet_answers;  // three tries of packet 2
  };
  // The rows for a single strike need two tries, because the second try is taken and completes the
  // image. With always set, three tries in a row must fail alike.
  const Case cases[] = {
      {"NAK once", true, false, {{Nak()}, {Ack(), ImageOk()}}},
      {"NAK always", true, true, {{Nak()}, {Nak()}, {Nak()}}},
      {"silent once", false, false, {{}, {Ack(), ImageOk()}}},
      {"silent always", false, true, {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    Faults f;
    (c.nak ? f.nak_packets : f.silent_packets) = {2};
    f.always = c.always;
    Controller controller(f);
    ASSERT_THAT(Send(controller, WriteRequest(1024, SumOf(image))), ElementsAre(Ack()));
    EXPECT_THAT(Send(controller, Packet(image, 0, 512)), ElementsAre(Ack())) << c.description;
    for (std::size_t i = 0; i < c.second_packet_answers.size(); ++i) {
      // Each try sends the same packet again. The number 2 belongs to the packet being waited for,
      // so a resend after a refusal is still packet 2 and not packet 3.
      EXPECT_EQ(Send(controller, Packet(image, 512, 512)), c.second_packet_answers[i])
          << c.description << ", try " << i + 1;
    }
    EXPECT_EQ(controller.ImageAccepted(), !c.always) << c.description;
  }
}

TEST(SimController, PacketFaultsCountArrivalsPerTransfer) {
  const Bytes image = TestImage(100);
  Faults f;
  // The fault strikes the first arrival of packet 1 and then lets the resend pass. The memory of
  // that strike belongs to the transfer, so a new write request arms the fault again.
  f.nak_packets = {1};
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(100, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image)), ElementsAre(Nak()));
  // A new transfer: the first arrival of its packet 1 is refused again.
  ASSERT_THAT(Send(c, WriteRequest(100, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image)), ElementsAre(Nak()));
  EXPECT_THAT(Send(c, Packet(image)), ElementsAre(Ack(), ImageOk()));
}

TEST(SimController, VerdictFaults) {
  const Bytes image = TestImage(700);
  struct Case {
    const char* description;
    VerdictFault verdict;
    std::vector<Bytes> last_answers;
    bool accepted;
  };
  // In both rows the image is complete and correct, yet not accepted: ImageComplete tells that all
  // the bytes came in, while ImageAccepted needs a good verdict that was also sent.
  const Case cases[] = {
      {"bad verdict for a sound image", VerdictFault::kAlwaysBad, {Ack(), ImageBad()}, false},
      {"no verdict", VerdictFault::kNoVerdict, {Ack()}, false},
  };
  for (const auto& c : cases) {
    Faults f;
    f.verdict = c.verdict;
    Controller controller(f);
    EXPECT_EQ(Transfer(controller, image, SumOf(image)), c.last_answers) << c.description;
    EXPECT_EQ(controller.ImageAccepted(), c.accepted) << c.description;
    EXPECT_EQ(controller.ReceivedImage(), image) << c.description;
    EXPECT_TRUE(controller.ImageComplete()) << c.description;
  }
}

TEST(SimController, DelaysApplyPerKindAndTheVerdictFollowsTheLastAck) {
  Faults f;
  f.probe_delay = 30ms;
  f.write_delay = 60ms;
  f.packet_delay = 150ms;
  f.verdict_delay = 250ms;
  Controller c(f);
  const Bytes image = TestImage(600);
  EXPECT_THAT(Delays(c, Probe()), ElementsAre(30ms, 30ms));
  EXPECT_THAT(Delays(c, WriteRequest(600, SumOf(image))), ElementsAre(60ms));
  EXPECT_THAT(Delays(c, Packet(image, 0, 512)), ElementsAre(150ms));
  // The ACK is due at 150 ms and the verdict at 150 + 250 = 400 ms, so the verdict cannot overtake
  // the ACK it follows.
  EXPECT_THAT(Delays(c, Packet(image, 512, 88)), ElementsAre(150ms, 400ms));
  EXPECT_TRUE(c.ImageAccepted());
}

TEST(SimController, LateVerdictAloneDelaysOnlyTheVerdict) {
  Faults f;
  f.verdict_delay = 500ms;
  Controller c(f);
  const Bytes image = TestImage(10);
  ASSERT_THAT(Send(c, WriteRequest(10, SumOf(image))), ElementsAre(Ack()));
  // With no packet delay the ACK is due at once, and the verdict's delay stands alone.
  EXPECT_THAT(Delays(c, Packet(image)), ElementsAre(0ms, 500ms));
}

TEST(SimController, VanishesAfterAnsweringTheNthPacket) {
  const Bytes image = TestImage(2048);
  Faults f;
  f.vanish_after_packets = 2;
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(2048, SumOf(image))), ElementsAre(Ack()));
  // The limit is 2, so the first packet changes nothing. The second is still taken and answered
  // before the controller goes, and what comes later is neither answered nor stored.
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  EXPECT_FALSE(c.Vanished());
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), ElementsAre(Ack()));
  EXPECT_TRUE(c.Vanished());
  EXPECT_THAT(Send(c, Packet(image, 1024, 512)), IsEmpty());
  EXPECT_THAT(Send(c, Probe()), IsEmpty());
  EXPECT_EQ(c.ReceivedImage().size(), 1024u);
}

TEST(SimController, RefusedPacketsCountTowardsVanishing) {
  Faults f;
  f.vanish_after_packets = 1;
  Controller c(f);
  // The count covers packets that arrive, not packets taken: this one is refused and still uses up
  // the limit of 1.
  EXPECT_THAT(Send(c, Packet(Bytes{1})), ElementsAre(Nak()));  // no write request yet
  EXPECT_TRUE(c.Vanished());
}

TEST(SimController, StopsAnsweringAfterTheNthPacketWithOrWithoutItsPorts) {
  const Bytes image = TestImage(3 * 512);
  struct Case {
    const char* description;
    bool vanish;  // else hang with the ports in place
    std::uint32_t after;
  };
  // A limit of 0 still lets the write request be answered and strikes at the first packet. A limit
  // of 3 lets the whole image through, verdict included, and shows only at the probe that follows.
  const Case cases[] = {
      {"vanish after 0", true, 0}, {"vanish after 2", true, 2},  {"vanish after 3", true, 3},
      {"hang after 0", false, 0},  {"hang after 2", false, 2},   {"hang after 3", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Faults f;
    (c.vanish ? f.vanish_after_packets : f.silent_after_packets) = c.after;
    Controller controller(f);
    EXPECT_THAT(Send(controller, WriteRequest(3 * 512, SumOf(image))), ElementsAre(Ack()));
    for (std::uint32_t k = 1; k <= 3; ++k) {
      const auto answers = Send(controller, Packet(image, (k - 1) * 512, 512));
      if (k > c.after) {
        EXPECT_THAT(answers, IsEmpty()) << "packet " << k;
      } else if (k == 3) {
        EXPECT_THAT(answers, ElementsAre(Ack(), ImageOk())) << "the last packet's answer includes the verdict";
      } else {
        EXPECT_THAT(answers, ElementsAre(Ack())) << "packet " << k;
      }
    }
    EXPECT_THAT(Send(controller, Probe()), IsEmpty());
    // Both faults look the same on the wire. Only these flags tell them apart, and a controller
    // must report one and not the other.
    EXPECT_EQ(controller.Vanished(), c.vanish);
    EXPECT_EQ(controller.Hung(), !c.vanish);
    EXPECT_EQ(controller.ReceivedImage().size(), std::size_t{c.after} * 512);
  }
}

TEST(SimController, LateAckDelaysTheAnswerToOnePacketOnly) {
  const Bytes image = TestImage(3 * 512);
  Faults f;
  f.packet_delay = 20ms;
  f.verdict_delay = 5ms;
  f.late_answers = {{2, 1500ms}, {3, 900ms}};
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(3 * 512, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Delays(c, Packet(image, 0, 512)), ElementsAre(20ms));
  // The late time replaces the packet delay and is not added to it: 1500 ms, not 1520.
  EXPECT_THAT(Delays(c, Packet(image, 512, 512)), ElementsAre(1500ms));
  // The last packet: the verdict still follows its late acknowledgement.
  EXPECT_THAT(Delays(c, Packet(image, 1024, 512)), ElementsAre(900ms, 905ms));
  EXPECT_TRUE(c.ImageAccepted());
}

TEST(SimController, LateAckStrikesTheFirstArrivalOrEvery) {
  const Bytes image = TestImage(1024);
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always ? "always" : "first arrival");
    Faults f;
    f.nak_packets = {1};
    f.late_answers = {{1, 400ms}};
    f.always = always;
    Controller c(f);
    ASSERT_THAT(Send(c, WriteRequest(1024, SumOf(image))), ElementsAre(Ack()));
    // A refusal is an answer too, and it is the late one.
    EXPECT_THAT(Delays(c, Packet(image, 0, 512)), ElementsAre(400ms));
    // On the second arrival without always, neither fault strikes: the packet is taken and
    // acknowledged with no delay. With always, it is refused late once more.
    EXPECT_THAT(Delays(c, Packet(image, 0, 512)), ElementsAre(always ? 400ms : 0ms));
  }
}

// Without sequence numbers, a late answer credited to a resend lets the
// updater run one packet ahead. Appending every packet taken, the controller
// then holds packet 1 twice and never packet 2; when both halves have the same
// byte sum, it accepts the wrong image.
TEST(SimController, AppendingEveryPacketAcceptsARepeatWithTheSameSum) {
  Bytes image = TestImage(512);
  image.insert(image.end(), image.rbegin(), image.rend());
  Controller c;
  // Appending is the default, so cases that leave resends alone rely on it.
  EXPECT_EQ(c.GetFaults().resends, ResendHandling::kAppendEvery);
  ASSERT_THAT(Send(c, WriteRequest(1024, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  // The repeat brings the image to exactly the 1024 bytes announced, so the length check cannot
  // catch it and the verdict rests on the byte sum alone.
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack(), ImageOk()));
  EXPECT_NE(c.ReceivedImage(), image);
  EXPECT_TRUE(c.ImageAccepted());
}

TEST(SimController, SkipRepeatAcknowledgesAnExactRepeatWithoutAppendingIt) {
  // TestImage repeats every 256 bytes, so its packets are all alike; these differ.
  Bytes image = TestImage(1200);
  // The shift yields the packet index: bytes 0 to 511 are XORed with 0, the next 512 with 1 and
  // the last 176 with 2. Without this, packet 2 would equal packet 1 and be skipped as a resend.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(image[i] ^ (i >> 9));
  Faults f;
  f.lost_ack_packets = {2, 3};
  f.resends = ResendHandling::kSkipRepeat;
  Controller c(f);
  ASSERT_THAT(Send(c, WriteRequest(1200, SumOf(image))), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 0, 512)), ElementsAre(Ack()));
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), IsEmpty());
  EXPECT_THAT(Send(c, Packet(image, 512, 512)), ElementsAre(Ack()));  // the resend
  // This is the fourth arrival but the third distinct packet, and the fault for packet 3 strikes
  // here. A skipped repeat therefore does not advance the packet number.
  EXPECT_THAT(Send(c, Packet(image, 1024, 176)), ElementsAre(ImageOk()));
  // The last packet's resend gets its acknowledgement and the verdict again.
  // (A controller like this cannot take an image with two equal packets in a
  // row: the second is taken for a resend.)
  EXPECT_THAT(Send(c, Packet(image, 1024, 176)), ElementsAre(Ack(), ImageOk()));
  EXPECT_EQ(c.ReceivedImage(), image);
  EXPECT_TRUE(c.ImageAccepted());
}

TEST(SimController, TraceGoesToTheSinkWhenOneIsSet) {
  Controller c;
  std::vector<std::string> lines;
  // The sink must be set before the first message, because the check below expects no line at all
  // to be kept in TraceLines.
  c.SetTrace([&](std::string_view line) { lines.emplace_back(line); });
  const Bytes image = TestImage(3);
  Send(c, WriteRequest(3, SumOf(image)));
  Send(c, Packet(image));
  EXPECT_TRUE(c.TraceLines().empty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "in  write request (26 bytes): length 3, checksum " +
                          wire::Hex(SumOf(image), 8));
  // The 23 bytes are 12 in front of the data, 6 for three split image bytes, and 5 for the
  // checksum and the closing F7.
  EXPECT_EQ(lines[1], "in  packet 1 (23 bytes): 3 image bytes, checksum " + wire::Hex(SumOf(image), 8));
  EXPECT_THAT(lines[2], ::testing::StartsWith("image complete: 3 bytes"));
}

}  // namespace
}  // namespace pyrlen::sim
