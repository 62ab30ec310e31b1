// lwIP's compile-time options for the user-space stack. Included by lwIP's own sources only;
// nothing outside src/netstack sees it.
#ifndef HARBRIX_NETSTACK_LWIPOPTS_H
#define HARBRIX_NETSTACK_LWIPOPTS_H

// --- Threads and locking ---
// No lwIP threads or mailboxes: every raw call runs under our own core mutex (core.cc).
#define NO_SYS 1
// Our core mutex serialises everything, so lwIP needs no extra protection of its own.
#define SYS_LIGHTWEIGHT_PROT 0
// Catches a raw call made without the core mutex (a bug of ours, counted as a fault).
#define LWIP_ASSERT_CORE_LOCKED() harbrix_lwip_assert_core_locked()
// lwIP's timers run on our one timer thread.
#define LWIP_TIMERS 1

// --- APIs ---
// Raw API only: the socket and netconn layers would bring their own threads.
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_CALLBACK_API 1
// No address configuration on a tunnel: the address is given.
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_IGMP 0
// Raw pcbs are not used.
#define LWIP_RAW 0
// Tunnel interfaces carry bare IP packets: no Ethernet, no ARP.
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
// Lets us bind listeners of several stacks with the same address to the same port.
#define SO_REUSE 1
// The netif index is what binds every pcb to its stack.
#define LWIP_SINGLE_NETIF 0

// --- Memory ---
// Every lwIP allocation comes from malloc: no fixed pools, no fixed connection limit. What
// the process's stacks hold together is counted as it is allocated, and bounded (port/tcp_rcv.h:
// harbrix_mem_malloc, HARBRIX_TCP_MEM_LIMIT).
#include <stddef.h>
#include "tcp_rcv.h"
#define MEM_CUSTOM_ALLOCATOR 1
#define MEM_CUSTOM_MALLOC harbrix_mem_malloc
#define MEM_CUSTOM_FREE harbrix_mem_free
#define MEM_CUSTOM_CALLOC harbrix_mem_calloc
#define MEMP_MEM_MALLOC 1
// malloc's alignment on this platform.
#define MEM_ALIGNMENT 8
// The pool counts below only satisfy lwIP's sanity checks; with malloc-backed pools they do
// not limit anything.
#define MEMP_NUM_TCP_PCB 64
#define MEMP_NUM_TCP_PCB_LISTEN 64
#define MEMP_NUM_UDP_PCB 64
#define MEMP_NUM_TCP_SEG 4096
#define PBUF_POOL_SIZE 1024
#define MEMP_NUM_REASSDATA 16
#define MEMP_NUM_FRAG_PBUF 64
#define MEMP_NUM_SYS_TIMEOUT 16

// --- IP ---
// A tunnel address is IPv4 or IPv6.
#define LWIP_IPV4 1
#define LWIP_IPV6 1
// A stack is an endpoint, never a router: stray packets must not bounce between stacks.
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
// Datagrams larger than the MTU leave as fragments (never as oversized packets).
#define IP_FRAG 1
#define LWIP_IPV6_FRAG 1
// Fragmented datagrams from the tunnel are reassembled, with a bound on what is held.
#define IP_REASSEMBLY 1
#define LWIP_IPV6_REASS 1
// At most 256 fragments (about 350 KB) wait for reassembly at once, each at most 15 s.
#define IP_REASS_MAX_PBUFS 256
#define IP_REASS_MAXAGE 15
#define IPV6_REASS_MAXAGE 15
// 64-bit pointers do not fit in the fragment header: reassembly keeps a copy of it instead.
#define IPV6_FRAG_COPYHEADER 1
// Options in IPv4 headers are legal; packets carrying them are still accepted.
#define IP_OPTIONS_ALLOWED 1
// A point-to-point tunnel address: no autoconfiguration, no duplicate detection, no MLD,
// no router solicitations.
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_NUM_ADDRESSES 1
// ICMP echo is answered (a ping through the tunnel gets its reply).
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0
// Our netif output flattens each packet: one pbuf per TCP segment saves a copy.
#define LWIP_NETIF_TX_SINGLE_PBUF 1
// A stack never talks to itself: no loopback interface.
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

// --- TCP ---
// TCP for the relay's stream services.
#define LWIP_TCP 1
// The largest segment we ever send; each netif lowers it to its own MTU.
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
// Receive windows are sized per connection (port/tcp_rcv.h): 256 KiB at first, growing to
// 4 MiB for a sender the window holds back (4 MiB keeps one connection at a 20 ms round trip
// going at several hundred Mbit/s through loss recoveries), within a pool for the process.
// A scale of 7 lets the 16-bit window field say up to 8 MiB.
#include "tcp_rcv.h"
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND HARBRIX_TCP_RCV_WND_MAX
#define LWIP_HOOK_TCP_RCV_WND_MAX(pcb) harbrix_tcp_rcv_wnd_max(pcb)
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p)             \
  (harbrix_tcp_listen_input((pcb), (hdr), (optlen), (opt1len), (opt2), (p)) ? ERR_ABRT \
   : harbrix_tcp_rcv_input((pcb), (hdr)->seqno, (p)->tot_len, TCPH_FLAGS(hdr)))
// The send buffer holds what is in flight, and during a fast recovery also what the peer
// holds above a hole: 4 MiB keeps a 20 ms, 300 Mbit/s path busy through recoveries. It is
// filled only as fast as the path drains it; idle connections hold nothing.
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
// Out-of-order segments are kept (so losses cost one retransmission) within the connection's
// window, and in at most one pbuf per KiB of it (a peer sending tiny segments above a hole
// holds little).
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_BYTES_LIMIT(pcb) harbrix_tcp_rcv_wnd_max(pcb)
#define TCP_OOSEQ_PBUFS_LIMIT(pcb) ((u16_t)(harbrix_tcp_rcv_wnd_max(pcb) / 1024))
// Selective acknowledgements tell a remote sender what arrived after a loss.
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
// lwIP counts retransmission timeouts in ticks of twice this interval. With the default
// 250 ms the timeout never falls below 1.5 s (three 500 ms ticks), so a single lost burst on
// a fast path stalls a sender for seconds; 25 ms ticks give 150 ms, near Linux's 200 ms
// floor, and delayed ACKs leave every 25 ms instead of 250 ms.
#define TCP_TMR_INTERVAL 25
// The first retransmission time-out before any round trip is measured: 1 s (RFC 6298), not
// lwIP's 3 s. Our SYN's doubles at each try (patches/lwip): SYNs at 0, 1, 3, 7, 15 and
// 31 s, giving up at 63 s.
#define LWIP_TCP_RTO_TIME 1000
#define TCP_SYNMAXRTX 5
// The initial window: ten segments, or 14600 bytes if that is less (and at least two; RFC 6928).
#define LWIP_TCP_CALC_INITIAL_CWND(mss) \
  ((tcpwnd_size_t)LWIP_MIN(10U * (mss), LWIP_MAX(2U * (mss), 14600U)))
// Our congestion control on top of lwIP's: the loss response, slow start and pacing of
// port/tcp_cc.h. lwIP is patched for these hooks (patches/lwip).
#include "tcp_cc.h"
#include "tcp_cc_lwip.h"
#define LWIP_TCP_PCB_CC_STATE \
  struct harbrix_tcp_cc cc; struct harbrix_tcp_rcv rcv; struct harbrix_tcp_links links;
#define LWIP_HOOK_TCP_RTT_START(pcb) harbrix_tcp_cc_rtt_start(&(pcb)->cc, harbrix_tcp_now_us())
#define LWIP_HOOK_TCP_RTT_SAMPLE(pcb) harbrix_tcp_cc_rtt_sample(&(pcb)->cc, harbrix_tcp_now_us())
#define LWIP_HOOK_TCP_ACKED(pcb, acked) harbrix_tcp_acked((pcb), (acked))
#define LWIP_HOOK_TCP_SACKED(pcb, seg) harbrix_tcp_sacked((pcb), (seg)->len)
#define LWIP_HOOK_TCP_SACK_LOSS(pcb) ((pcb)->cc.sacked_out >= 3u * (pcb)->mss)
// A lost last segment is probed for after about two round trips (tail loss probe; the timer
// runs from the last segment sent or acknowledged).
#define LWIP_HOOK_TCP_SEGMENT_OUT(pcb, seg) harbrix_tcp_segment_out((pcb), (seg))
// HARBRIX_TCP_CC_RENO: lwIP's own loss response (half the window) and no pacing, for A/B runs.
#ifndef HARBRIX_TCP_CC_RENO
#define LWIP_HOOK_TCP_OUTPUT_PACED(pcb, len) harbrix_tcp_output_paced((pcb), (len))
#define LWIP_HOOK_TCP_LOSS_SSTHRESH(pcb, wnd, timeout) \
  harbrix_tcp_cc_loss_ssthresh(&(pcb)->cc, (wnd), (pcb)->snd_wnd, (timeout), harbrix_tcp_now_us())
#endif
// A batch of packets from the tunnel is answered with one ACK per connection, not one per
// two segments, or one per segment while data above a hole waits (Stack::inject;
// harbrix_hooks.h): fewer packets for both ends to encrypt and process.
#define LWIP_HOOK_TCP_DEFER_OUTPUT(pcb) harbrix_tcp_defer_output(pcb)
#define LWIP_HOOK_TCP_DEFER_EMPTY_ACK(pcb) harbrix_tcp_defer_empty_ack(pcb)
#define LWIP_HOOK_TCP_FREE(pcb) harbrix_tcp_free(pcb)
// lwIP's fast timer (every TCP_TMR_INTERVAL) visits only the connections with a delayed ACK, a
// pending FIN or refused data, not every connection held (lwip_hooks.cc).
#define LWIP_HOOK_TCP_FASTTMR_WORK(pcb) harbrix_tcp_fasttmr_work(pcb)
#define LWIP_HOOK_TCP_FASTTMR_BEGIN() harbrix_tcp_fasttmr_begin()
#define LWIP_HOOK_TCP_FASTTMR_NEXT() harbrix_tcp_fasttmr_next()
// An arriving segment finds its connection through an index (pcb_index.cc), not by walking
// every connection of the process: many thousands of held connections cost a segment nothing.
#define LWIP_HOOK_TCP_PCB_LISTED(pcbs, pcb, listed) \
  harbrix_tcp_pcb_listed((struct tcp_pcb**)(pcbs), (pcb), (listed))
#define LWIP_HOOK_TCP_PORT_USED(port) harbrix_tcp_port_used(port)
// A connection leaves lwIP's lists without a walk of them: the index keeps each one's
// predecessor.
#define LWIP_HOOK_TCP_PCB_BEFORE(pcbs, pcb) harbrix_tcp_pcb_before((struct tcp_pcb**)(pcbs), (pcb))
#define LWIP_HOOK_TCP_PCB_FIND(pcbs, netif, lport, rport, lip, rip) \
  harbrix_tcp_pcb_find((pcbs), (netif), (lport), (rport), (lip), (rip))
// Idle connections are probed (timings set per connection by the stack), so a peer that
// vanished without closing them does not hold them and what is behind them forever.
#define LWIP_TCP_KEEPALIVE 1
// Half-open connections per listener are bounded; a SYN finding them all taken is answered
// with a SYN cookie and nothing is kept (harbrix_tcp_listen_input): a SYN flood neither keeps
// clients out nor holds more. Accept queues are ours.
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 255
// Timestamps (RFC 7323), used when the peer's SYN offers them (our own SYN offers them). They
// cost 12 bytes of every segment's data, but a peer's TCP (Linux's) reuses a port pair whose
// connection is in TIME_WAIT early only when that connection carried them, and then the new
// SYN's timestamp tells a new connection from an old duplicate (patch 0030). No PAWS; round
// trips are still timed on one segment at a time.
#define LWIP_TCP_TIMESTAMPS 1
// Room for a whole segment is reserved up front, so each segment is one pbuf (one copy out).
#define TCP_OVERSIZE TCP_MSS
// Checksums are computed while the data is copied in.
#define LWIP_CHECKSUM_ON_COPY 1
// Our checksum loop sums 64 bits at a time, several times faster than lwIP's portable ones.
#define LWIP_CHKSUM harbrix_lwip_chksum
#define LWIP_CHKSUM_ALGORITHM 3
// TIME_WAIT lasts 2 * TCP_MSL: 60 s as on Linux, not lwIP's 120 s (fewer idle pcbs held).
#define TCP_MSL 30000UL
// lwIP's checks compare the window with fixed pool sizes, which malloc-backed pools do not have.
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

// --- UDP ---
// UDP for the relay's datagram services; no UDP-Lite.
#define LWIP_UDP 1
#define LWIP_UDPLITE 0

// --- Random ---
// Secure random for the initial local ports and initial sequence numbers (not guessable).
#define LWIP_RAND() harbrix_lwip_rand()
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
// Local ports of the connections the stacks open (the stand-in edge's, tests'), one range for
// the whole process since lwIP has one core: 32768-65535, twice lwIP's 16,384 (a power of two
// at the start, as TCP_ENSURE_LOCAL_PORT_RANGE needs).
#define TCP_LOCAL_PORT_RANGE_START 0x8000
#define TCP_LOCAL_PORT_RANGE_END 0xffff
#define TCP_ENSURE_LOCAL_PORT_RANGE(port) \
  ((u16_t)(((port) & (u16_t)~TCP_LOCAL_PORT_RANGE_START) + TCP_LOCAL_PORT_RANGE_START))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) harbrix_lwip_rand()

// The C library provides htons and friends; lwIP keeps its own lwip_htons.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

// --- Routing ---
// Stacks are /32 (/128) interfaces with no default: replies that lwIP routes itself (resets
// for closed ports, ICMP errors) leave by the interface that owns their source address,
// preferring the one the packet came in on (stacks may share an address).
#define LWIP_HOOK_FILENAME "harbrix_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) harbrix_route4((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest) harbrix_route6((src), (dest))

// --- Statistics and debugging ---
// Our own counters (Stack::counters) say what we need; lwIP's would cost on every packet.
#define LWIP_STATS 0
// No one listens for netif status or link changes.
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#endif
