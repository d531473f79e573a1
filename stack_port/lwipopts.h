/* lwIP options of the gateway's embedded stack.
 *
 * The stack owns one interface on the EtherCAT side and answers the slaves'
 * ARP requests for the gateway address; nothing else. It has no thread and
 * no lock of its own: exactly one thread is inside it at any time. */
#ifndef GW_LWIPOPTS_H
#define GW_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0

/* IPv4 with ARP only. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_TCP 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0

#define ARP_TABLE_SIZE 10
#define ARP_QUEUEING 0
#define ETHARP_SUPPORT_STATIC_ENTRIES 0

/* Packet memory from the process heap. memp_init is never run, so only
 * PBUF_RAM packets can be allocated, which is all the gateway uses. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_HAVE_LOOPIF 1
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_LOOPBACK_MAX_PBUFS 0

#define LWIP_TIMERS 1
#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_SINGLE_NETIF 0

#endif /* GW_LWIPOPTS_H */
