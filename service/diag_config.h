// Fixed values of the service's local diagnostics channel, named once.
#pragma once

#include <cstdint>

// Read-only: a Unix stream socket that answers every connection with one
// JSON document of the service's state and closes it. Not part of the UDP
// command protocol. systemd makes the folder (RuntimeDirectory) for the
// service's user; run by hand, the service makes it.
constexpr const char *DIAG_SOCKET_PATH = "/run/eoe-gateway/diag.sock";
constexpr uint32_t DIAG_SOCKET_MODE = 0660; // the service's user and group
// How long one reader may take to read its document.
constexpr int DIAG_SEND_TIMEOUT_MS = 2000;
// Wait of one pass of the channel's thread.
constexpr int DIAG_ACCEPT_WAIT_MS = 1000;
constexpr int DIAG_FORMAT_VERSION = 1;

// Wire facts used to credit a discarded packet to a slave: an IPv4
// packet's version nibble, its source and destination offsets (RFC 791).
// The Ethernet header in front of the frames from the slaves is eoe_config.h's.
constexpr uint8_t DIAG_IPV4_VERSION = 4;
constexpr int DIAG_IPV4_VERSION_SHIFT = 4;
constexpr int DIAG_IPV4_MIN_HEADER = 20;
constexpr int DIAG_IPV4_SOURCE_OFFSET = 12;
constexpr int DIAG_IPV4_DEST_OFFSET = 16;
