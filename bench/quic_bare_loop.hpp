#pragma once
// A bare ngtcp2 + GnuTLS bulk transfer over loopback: the reference that the
// QUIC layer's throughput is held against. Two threads, each with its own UDP
// socket and a plain poll loop; the client opens one bidirectional stream and
// sends bulk bytes, the server counts them until the FIN. Sends are batched
// with UDP_SEGMENT, receives with UDP_GRO (where the kernel allows), and the
// datagram size is probed up to `max_datagram`. Congestion control, windows,
// cipher suites and connection ID length are the engine's. The sender hands
// ngtcp2 one static buffer over and over and the receiver only counts: no
// copies, allocations or coroutines on the path.
//
// THREADING: bare_quic_transfer() starts both threads and joins them before it
// returns. Failures throw.

#include <cstddef>

namespace zelk::bench {

struct BareResult {
  double seconds = 0;        // from opening the stream to the server seeing its FIN
  double cpu_seconds = 0;    // process CPU time over the same span
  std::size_t bytes = 0;
  std::size_t datagram = 0;  // UDP payload size the sender reached by probing
  bool gso = false;
  bool gro = false;
};

BareResult bare_quic_transfer(std::size_t bytes, std::size_t max_datagram = 1472);

}  // namespace zelk::bench
