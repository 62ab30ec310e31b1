// The walk over lwIP's queue hints (see port/tcp_hints_check.h).
#include "tcp_hints_check.h"

#include <cstdio>
#include <cstdlib>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "pcb_list.h"

namespace {

// Compares the pointers lwIP keeps into its segment queues, and the back links of its connection
// lists, with the lists themselves. The two fault functions return a fixed text for the first
// mismatch they meet, or null when everything agrees. The check over all connections walks the
// active list, then the TIME_WAIT list, and aborts the process on the first fault. Membership is
// tested by comparing addresses along the queue, so a stale hint is not dereferenced before it is
// known to be on its queue.
bool on_queue(const tcp_seg* queue, const tcp_seg* seg) {
  for (; queue != nullptr; queue = queue->next) {
    if (queue == seg) return true;
  }
  return false;
}

}  // namespace

extern "C" {

// A null hint passes; only one that is set has to match its queue.
const char* harbrix_tcp_hints_fault(const tcp_pcb* pcb) {
  if (pcb->unsent_towards_last != nullptr && !on_queue(pcb->unsent, pcb->unsent_towards_last)) {
    return "unsent_towards_last is not on unsent";
  }
  if (pcb->unacked_tail != nullptr) {
    if (!on_queue(pcb->unacked, pcb->unacked_tail)) return "unacked_tail is not on unacked";
  }
  if (pcb->unacked_sacked_high != nullptr) {
    if (!on_queue(pcb->unacked, pcb->unacked_sacked_high)) {
      return "unacked_sacked_high is not on unacked";
    }
    if (!(pcb->unacked_sacked_high->flags & TF_SEG_SACKED)) {
      return "unacked_sacked_high is not marked SACKed";
    }
  }
  if (pcb->unacked_sacked_last != nullptr) {
    if (!on_queue(pcb->unacked, pcb->unacked_sacked_last)) {
      return "unacked_sacked_last is not on unacked";
    }
    if (!(pcb->unacked_sacked_last->flags & TF_SEG_SACKED)) {
      return "unacked_sacked_last is not marked SACKed";
    }
  }
  if (pcb->sack_seen_n > 4) return "sack_seen_n is above 4";
#if TCP_QUEUE_OOSEQ
  if (pcb->ooseq_tail != nullptr) {
    if (!on_queue(pcb->ooseq, pcb->ooseq_tail)) return "ooseq_tail is not on ooseq";
    if (pcb->ooseq_tail->ooseq_tail_of != pcb) return "ooseq_tail does not name its connection";
  }
#endif
  return nullptr;
}

const char* harbrix_tcp_links_fault(const tcp_pcb* pcb, const tcp_pcb* before, int connected) {
  if (pcb->links.listed_prev != before) return "its predecessor on lwIP's list is not the one kept";
  // The rule runs one way: a connection without fast-timer work may still be on the list.
  if (connected && harbrix::netstack::detail::has_fast_timer_work(pcb) && pcb->links.fast == 0) {
    return "it has work for the fast timer and is not on its list";
  }
  return nullptr;
}

void harbrix_tcp_hints_check_all(void) {
  auto broken = [](const char* what, const char* fault, const tcp_pcb* pcb) {
    std::fprintf(stderr, "netstack: TCP %s broken: %s (local port %u, remote port %u)\n", what,
                 fault, pcb->local_port, pcb->remote_port);
    std::abort();
  };
  // Trails pcb by one step, so the head of each list must have a null predecessor.
  const tcp_pcb* before = nullptr;
  for (const tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; before = pcb, pcb = pcb->next) {
    if (const char* fault = harbrix_tcp_hints_fault(pcb)) broken("queue hint", fault, pcb);
    if (const char* fault = harbrix_tcp_links_fault(pcb, before, 1)) broken("list link", fault, pcb);
  }
  before = nullptr;
  for (const tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; before = pcb, pcb = pcb->next) {
    // Passing 0 leaves out the fast-timer rule, and queue hints are not looked at for TIME_WAIT.
    if (const char* fault = harbrix_tcp_links_fault(pcb, before, 0)) broken("list link", fault, pcb);
  }
}

}  // extern "C"
