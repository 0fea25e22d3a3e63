// Operating-system calls: whole-file reading and the TCP socket of the XMPP connection.
#pragma once

#include "base/buffers.h"

typedef s32 SocketDescriptor;

char* os_alloc_read_file_as_cstr(const char* path);

struct sockaddr;

// Told of each socket a connect makes before it connects (and of -1 before the socket is closed), so
// that another thread may shut it down to end a blocked connect or read. False: stop, don't connect.
// A connect that waits asks it again now and then, with the same socket (or -1 while it looks up
// names), so that a stop is seen even when it came before the socket could be shut down.
typedef bool (*SocketHook)(void* context, SocketDescriptor socket);

// Every address of host (getaddrinfo's order) in turn, until one connects; any failure moves on to the
// next. No time limit beyond the kernel's.
int os_connect(String host, const char* service, SocketDescriptor* out_socket, SocketHook hook = nullptr,
               void* hook_context = nullptr);
// One connect to one address within timeout_ms (0: the kernel's own limit): a non-blocking connect
// and a poll, then the socket is blocking again, as the program reads and writes it. Returns 0 with
// *out_socket, or the errno of the failure: ETIMEDOUT when the time ran out, ECANCELED when the hook
// said stop. A failed socket is closed (the hook told of -1 first).
int os_connect_address(const sockaddr* address, u32 address_size, u32 timeout_ms, SocketDescriptor* out_socket,
                       SocketHook hook = nullptr, void* hook_context = nullptr);
// Milliseconds of a monotonic clock.
u64 os_get_monotonic_ms();
u64 os_send(SocketDescriptor socket, String data);
Buffer os_recv(SocketDescriptor socket, Buffer buffer);
void os_close_connection(SocketDescriptor socket);
