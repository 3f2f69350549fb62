// The protocol state and the reply handler that drives it from the MIDI input
// thread. The user-interface thread writes the waiting states; the handler
// writes the answers.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr std::int32_t PROBE_SENT = 0;
inline constexpr std::int32_t PROBE_ACK = 1;
inline constexpr std::int32_t PROBE_NAK = 2;
inline constexpr std::int32_t DEVICE_READY = 3;
inline constexpr std::int32_t WRITE_REQ_SENT = 7;
inline constexpr std::int32_t WRITE_REQ_ACK = 8;
inline constexpr std::int32_t WRITE_REQ_NAK = 9;
inline constexpr std::int32_t PACKET_SENT = 10;
inline constexpr std::int32_t PACKET_ACK = 11;
inline constexpr std::int32_t PACKET_NAK = 12;
inline constexpr std::int32_t IMAGE_OK = 13;
inline constexpr std::int32_t IMAGE_BAD = 14;

// Every access is one sequentially consistent load or store.
extern std::atomic<std::int32_t> g_nProtoState;

// The payload of the last whole device-info reply the handler took (bytes 12
// to 15 of the 17-byte message, first byte lowest) with DEVICE_INFO_SEEN set;
// 0 when none came since the search began. Written by the reply handler,
// cleared by the search.
extern std::atomic<std::uint64_t> g_nDeviceInfo;
inline constexpr std::uint64_t DEVICE_INFO_SEEN = std::uint64_t{1} << 32;

// Judges one complete incoming SysEx message against the state, and wakes
// whoever waits for the state (AwaitChange) when it moves it. Runs on the
// MIDI input thread. While the state is DEVICE_READY it holds a message that
// passed the acceptance test, looking at the state every 100 ms, until the
// user-interface thread writes another state or EndHeldReplies is called.
void OnDeviceMessage(const unsigned char* message, std::int32_t length);

// Ends any hold, present or future, so that the assembly buffer can be freed
// at shutdown: a held message is dropped, and a later message that would be
// held is dropped at once. Waits until no call of OnDeviceMessage is inside a
// hold. Safe to call from any thread but the MIDI input thread.
void EndHeldReplies();
// Undoes EndHeldReplies, for a connection object created afterwards.
void AllowHeldReplies();
