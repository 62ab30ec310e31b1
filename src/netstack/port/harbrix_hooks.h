// lwIP hooks (see lwipopts.h), implemented in stack.cc.
#ifndef HARBRIX_NETSTACK_HOOKS_H
#define HARBRIX_NETSTACK_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
struct ip6_addr;
struct netif* harbrix_route4(const struct ip4_addr* src, const struct ip4_addr* dest);
struct tcp_pcb;
// While a batch of packets is injected, what tcp_input would send at once (ACKs, data the ACKs
// let out) is sent when the batch is done: one ACK answers the batch's segments. Returns 1 when
// deferred.
int harbrix_tcp_defer_output(struct tcp_pcb* pcb);
// The same for an ACK that must go out alone (it carries SACK blocks, which lwIP puts on no
// data segment): one is sent for the connection once the batch is in.
int harbrix_tcp_defer_empty_ack(struct tcp_pcb* pcb);
// lwIP frees `pcb`: it leaves the deferred list and the port's other lists.
void harbrix_tcp_free(struct tcp_pcb* pcb);
// lwIP's fast timer: `pcb` was given work for it; a tick begins; the next connection with work
// from before the tick (null: no more).
void harbrix_tcp_fasttmr_work(struct tcp_pcb* pcb);
void harbrix_tcp_fasttmr_begin(void);
struct tcp_pcb* harbrix_tcp_fasttmr_next(void);
// `pcb` joined lwIP's list of connected pcbs (with work, if it has some), or left it: the fast
// timer has nothing more for it.
void harbrix_tcp_fasttmr_joined(struct tcp_pcb* pcb);
void harbrix_tcp_fasttmr_forget(struct tcp_pcb* pcb);
// A segment for a listener (before lwIP reads it): a SYN finding the half-open queue full is
// answered with a SYN cookie (netstack/syncookie.h) and nothing is kept, and an ACK returning a
// valid cookie makes the connection (the stack puts the segment in again for it). Returns 1
// when it dealt with the segment (lwIP drops it), 0 to leave it to lwIP.
struct tcp_hdr;
struct pbuf;
int harbrix_tcp_listen_input(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, unsigned short optlen,
                             unsigned short opt1len, const unsigned char* opt2,
                             const struct pbuf* p);
struct netif* harbrix_route6(const struct ip6_addr* src, const struct ip6_addr* dest);
// The index of the connected and TIME_WAIT pcbs (pcb_index.cc): told of each pcb put on or
// taken off a list, and asked for the pcb of an arriving segment on one of them (null: none).
void harbrix_tcp_pcb_listed(struct tcp_pcb** pcbs, struct tcp_pcb* pcb, int listed);
// A pcb at or before the one ahead of `pcb` on `pcbs` (its predecessor on the indexed lists,
// else the head), for lwIP to take `pcb` off without walking the list.
struct tcp_pcb* harbrix_tcp_pcb_before(struct tcp_pcb** pcbs, struct tcp_pcb* pcb);
// Whether a pcb of any list has local port `port` (pcb_index.cc).
int harbrix_tcp_port_used(unsigned short port);
struct ip_addr;
struct tcp_pcb* harbrix_tcp_pcb_find(struct tcp_pcb** pcbs, unsigned char netif,
                                     unsigned short local_port, unsigned short remote_port,
                                     const struct ip_addr* local, const struct ip_addr* remote);
#ifdef __cplusplus
}
#endif

#endif
