// A check that the hints lwIP's TCP keeps into its queues (patches/lwip, the send-queue hints,
// the SACK scoreboard and the out-of-order tail) still name segments on the queue they belong
// to. A path that takes a segment off a queue without clearing the hints naming it leaves one
// pointing at a segment elsewhere or freed; the check finds it at the next walk. It also checks
// the links the port keeps beside lwIP's lists of connections (struct harbrix_tcp_links): each
// one's predecessor, and that a connection with work for the fast timer is on its list (a path
// that gives it work without telling the port would leave a delayed ACK unsent).
//
// Debug and sanitizer builds (HARBRIX_CHECK_TCP_HINTS) walk every connection each time the
// core lock is released, that is after every change lwIP makes, and abort on a bad hint.
#ifndef HARBRIX_NETSTACK_TCP_HINTS_CHECK_H
#define HARBRIX_NETSTACK_TCP_HINTS_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
// What is wrong with the hints of `pcb` (a static text), or NULL when nothing is.
const char* harbrix_tcp_hints_fault(const struct tcp_pcb* pcb);
// What is wrong with the links of `pcb`, on a list after `before` (null: first), connected or
// in TIME_WAIT (a static text), or NULL when nothing is.
const char* harbrix_tcp_links_fault(const struct tcp_pcb* pcb, const struct tcp_pcb* before,
                                    int connected);
// Checks every connected and TIME_WAIT connection; prints the fault and aborts on the first bad
// one.
void harbrix_tcp_hints_check_all(void);

#ifdef __cplusplus
}
#endif

#endif
