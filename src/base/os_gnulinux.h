// Operating-system calls: whole-file reading and the TCP socket of the XMPP connection.
#pragma once

#include "base/buffers.h"

typedef s32 SocketDescriptor;

char* os_alloc_read_file_as_cstr(const char* path);

// Told of each socket os_connect makes before it connects (and of -1 before the socket is closed), so
// that another thread may shut it down to end a blocked connect or read. False: stop, don't connect.
typedef bool (*SocketHook)(void* context, SocketDescriptor socket);

int os_connect(String host, const char* service, SocketDescriptor* out_socket, SocketHook hook = nullptr,
               void* hook_context = nullptr);
u64 os_send(SocketDescriptor socket, String data);
Buffer os_recv(SocketDescriptor socket, Buffer buffer);
void os_close_connection(SocketDescriptor socket);
