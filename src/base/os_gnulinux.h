// Operating-system calls: whole-file reading and the TCP socket of the XMPP connection.
#pragma once

#include "base/buffers.h"

typedef s32 SocketDescriptor;

char* os_alloc_read_file_as_cstr(const char* path);

int os_connect(String host, const char* service, SocketDescriptor* out_socket);
u64 os_send(SocketDescriptor socket, String data);
Buffer os_recv(SocketDescriptor socket, Buffer buffer);
void os_close_connection(SocketDescriptor socket);
