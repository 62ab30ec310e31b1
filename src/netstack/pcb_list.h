// A list of lwIP connections through two of their links (struct harbrix_tcp_links in
// port/tcp_cc_lwip.h), doubly linked: joining and leaving cost the same however many
// connections are held, so a timer can visit only the connections it has work for. Under the
// core lock, as everything of lwIP's.
#pragma once

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace harbrix::netstack::detail {

struct PcbList {
  tcp_pcb* harbrix_tcp_links::*prev;
  tcp_pcb* harbrix_tcp_links::*next;
  tcp_pcb* head = nullptr;

  void add(tcp_pcb* pcb) {
    pcb->links.*prev = nullptr;
    pcb->links.*next = head;
    if (head != nullptr) head->links.*prev = pcb;
    head = pcb;
  }
  void remove(tcp_pcb* pcb) {
    tcp_pcb* before = pcb->links.*prev;
    tcp_pcb* after = pcb->links.*next;
    if (before != nullptr) before->links.*next = after;
    else head = after;
    if (after != nullptr) after->links.*prev = before;
    pcb->links.*prev = pcb->links.*next = nullptr;
  }
  // Takes the first off (null when empty).
  tcp_pcb* pop() {
    tcp_pcb* pcb = head;
    if (pcb != nullptr) remove(pcb);
    return pcb;
  }
};

// Whether lwIP's fast timer has work for the connection (a delayed ACK, a pending FIN, data the
// application refused): such a connection is on the fast timer's list (lwip_hooks.cc).
inline bool has_fast_timer_work(const tcp_pcb* pcb) {
  return (pcb->flags & (TF_ACK_DELAY | TF_CLOSEPEND)) != 0 || pcb->refused_data != nullptr;
}

}  // namespace harbrix::netstack::detail
