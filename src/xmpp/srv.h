// Finding a domain's XMPP server: the SRV records of _xmpp-client._tcp in the order RFC 2782 gives
// them, the fallback to the domain itself, and the connect walk over every address of every target.
#pragma once

#include "base/buffers.h"
#include "base/os_gnulinux.h"

// One SRV record as the DNS answered it (the target is not owned).
struct SRVRecord {
    u16 priority;
    u16 weight;
    u16 port;
    String target;
};

// A whole number from 0 to bound, both included, each equally likely: the weighted choice of RFC 2782.
typedef u32 (*RandomSource)(void* context, u32 bound);
// GLib's random numbers.
u32 get_glib_random(void* context, u32 bound);

// Puts the records in the order they are to be tried: lowest priority first; within a priority, each
// next one chosen at random in proportion to its weight among those left, a weight of 0 having a small
// chance (it goes first among those left only when random gives 0). Returns how many are to be tried:
// 0 when the answer is the one record whose target is "." (the domain offers no such service).
u32 order_srv_records(SRVRecord* records, u32 count, RandomSource random, void* random_context);

// How a connect walk ended.
enum ServerConnectResult : u32 {
    SERVER_CONNECTED = 0,
    SERVER_NO_SERVICE,   // the SRV answer is ".": no XMPP service at this domain
    SERVER_NOT_FOUND,    // no address for any target
    SERVER_REFUSED,      // the last attempt was refused
    SERVER_UNREACHABLE,  // the last attempt found no route
    SERVER_TIMED_OUT,    // the time ran out
    SERVER_STOPPED,      // the hook said stop
    SERVER_FAILED,       // the last attempt failed otherwise
};

// The log-in's text for a failed walk ("Can't connect to server" for a refusal, as before, with the
// reason after a colon where there is more to say); null for SERVER_CONNECTED and SERVER_TIMED_OUT,
// which the caller names by its stage.
const char* get_server_connect_failure_reason(ServerConnectResult result);

// Connects to the XMPP client service of domain (RFC 6120 §3.2): the targets of
// _xmpp-client._tcp.<domain> in the order of order_srv_records, or, when there is no SRV record (or
// the lookup fails), the domain itself on fallback_port. An IP address or a localhost name (RFC 6761)
// is connected to as it is. Every address of every target is tried in turn on any failure. timeout_ms
// (0: none) bounds the whole walk, lookups included; each attempt gets an equal share of what is left
// among the attempts still to come, so that an address that never answers leaves time for the next
// ones, and time an attempt leaves unused goes to those after it. The hook is told of each socket (see
// SocketHook) and asked, with -1, whether to go on while names are looked up. The console tells each
// target and address tried and why it failed.
ServerConnectResult connect_xmpp_server(String domain, u16 fallback_port, u32 timeout_ms,
                                        SocketDescriptor* out_socket, SocketHook hook = nullptr,
                                        void* hook_context = nullptr);
