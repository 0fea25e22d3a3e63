// Operating-system calls: whole-file reading and the TCP socket of the XMPP connection.
#include "base/os_gnulinux.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tessel.h"

char* os_alloc_read_file_as_cstr(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd == -1) {
        console_log("Error: open: %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) == -1) {
        console_log("Error: fstat: %s: %s\n", path, strerror(errno));
        close(fd);
        return nullptr;
    }
    if (info.st_size == 0) {
        close(fd);
        return nullptr;
    }
    u64 size = (u64)info.st_size;
    char* block = (char*)malloc(size + 1);
    ssize_t count = read(fd, block, size);
    if (count == -1) {
        free(block);
        console_log("Error: read: %s: %s\n", path, strerror(errno));
        close(fd);
        return nullptr;
    }
    if ((u64)count < size) console_log("Error: %s: file size doesn't match read size\n", path);
    block[count] = 0;
    close(fd);
    return block;
}

int os_connect(String host, const char* service, SocketDescriptor* out_socket, SocketHook hook, void* hook_context)
{
    char* host_cstr = alloc_cstr(host);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(host_cstr, service, &hints, &addresses);
    if (resolved != 0) {
        console_log("Error: getaddrinfo: %s: %s\n", host_cstr, gai_strerror(resolved));
        dealloc_cstr(host_cstr);
        return -1;
    }
    SocketDescriptor connected = -1;
    for (struct addrinfo* address = addresses; address; address = address->ai_next) {
        SocketDescriptor candidate = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (candidate == -1) {
            console_log("Error: socket: %s: %s\n", host_cstr, strerror(errno));
            freeaddrinfo(addresses);
            dealloc_cstr(host_cstr);
            return -1;
        }
        if (hook && !hook(hook_context, candidate)) {
            hook(hook_context, -1);
            close(candidate);
            freeaddrinfo(addresses);
            dealloc_cstr(host_cstr);
            return -1;
        }
        if (connect(candidate, address->ai_addr, address->ai_addrlen) == 0) {
            connected = candidate;
            break;
        }
        int error = errno;
        console_log("Error: connect: %s: %s\n", host_cstr, strerror(error));
        if (hook) hook(hook_context, -1);
        close(candidate);
        // Only a refusal means another address of the same host may still answer.
        if (error != ECONNREFUSED) {
            freeaddrinfo(addresses);
            dealloc_cstr(host_cstr);
            return -1;
        }
    }
    freeaddrinfo(addresses);
    if (connected == -1) {
        console_log("Error: Can't connect to host: %s\n", host_cstr);
        dealloc_cstr(host_cstr);
        return -1;
    }
    dealloc_cstr(host_cstr);
    *out_socket = connected;
    return 0;
}

u64 os_send(SocketDescriptor socket, String data)
{
    ssize_t count = send(socket, data.data, data.size, MSG_NOSIGNAL);
    if (count == -1) {
        console_log("Error: send: %s\n", strerror(errno));
        return 0;
    }
    return (u64)count;
}

Buffer os_recv(SocketDescriptor socket, Buffer buffer)
{
    ssize_t count = recv(socket, buffer.data, buffer.size, 0);
    if (count == -1) {
        console_log("Error: recv: %s\n", strerror(errno));
        return Buffer{nullptr, 0};
    }
    return Buffer{buffer.data, (u64)count};
}

void os_close_connection(SocketDescriptor socket)
{
    if (close(socket) == -1) console_log("Error: close: %s\n", strerror(errno));
}
