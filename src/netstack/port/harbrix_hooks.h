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
struct netif* harbrix_route6(const struct ip6_addr* src, const struct ip6_addr* dest);
#ifdef __cplusplus
}
#endif

#endif
