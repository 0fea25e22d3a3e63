// Operating-system calls: whole-file reading and the TCP socket of the XMPP connection.
#include "base/os_gnulinux.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/tessel.h"

// Returns a malloc block that the caller frees, or null when the file can't be opened, examined or
// read. An empty file gives null too, without a log line, so null alone doesn't mean an error.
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
    // A short read is logged but still returned: the terminator goes after the bytes that arrived,
    // not at the expected end, and the extra byte of the block leaves room for it after a full
    // read.
    if ((u64)count < size) console_log("Error: %s: file size doesn't match read size\n", path);
    block[count] = 0;
    close(fd);
    return block;
}

u64 os_get_monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12000 + 345 = 12345; the part below a millisecond is dropped.
    return (u64)now.tv_sec * 1000 + (u64)now.tv_nsec / 1000000;
}

// How long one wait of a connect lasts before the hook is asked again whether to go on.
static const u32 CONNECT_POLL_SLICE_MS = 100;

static bool set_blocking(SocketDescriptor socket, bool is_blocking)
{
    // The current flags are read first so that only O_NONBLOCK changes. On false, errno tells
    // which call failed.
    int flags = fcntl(socket, F_GETFL);
    if (flags == -1) return false;
    flags = is_blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, flags) == 0;
}

// Waits for a non-blocking connect to end; returns 0 or its errno.
static int wait_for_connect(SocketDescriptor socket, u32 timeout_ms, SocketHook hook, void* hook_context)
{
    // A deadline of 0 stands for no limit. With 250 ms the waits are about 100, 100 and 50 ms, as
    // the last slice is cut to what remains.
    u64 deadline = timeout_ms ? os_get_monotonic_ms() + timeout_ms : 0;
    for (;;) {
        int slice = (int)CONNECT_POLL_SLICE_MS;
        if (deadline) {
            u64 now = os_get_monotonic_ms();
            if (now >= deadline) return ETIMEDOUT;
            if (deadline - now < (u64)slice) slice = (int)(deadline - now);
        }
        pollfd entry = {socket, POLLOUT, 0};
        int ready = poll(&entry, 1, slice);
        // An interrupted poll is no failure: it falls through to the hook like a slice that ran
        // out, and the loop recomputes the time left.
        if (ready == -1 && errno != EINTR) return errno;
        if (ready > 0) {
            // A writable socket only means that the connect has ended; SO_ERROR tells whether it
            // succeeded.
            int error = 0;
            socklen_t size = sizeof(error);
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == -1) return errno;
            // Shut down by a stop while it waited: no error is pending, yet nothing is connected.
            if (error == 0 && (entry.revents & (POLLHUP | POLLERR))) return ECONNABORTED;
            return error;
        }
        if (hook && !hook(hook_context, socket)) return ECANCELED;
    }
}

int os_connect_address(const sockaddr* address, u32 address_size, u32 timeout_ms, SocketDescriptor* out_socket,
                       SocketHook hook, void* hook_context)
{
    *out_socket = -1;
    SocketDescriptor candidate = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (candidate == -1) return errno;
    if (hook && !hook(hook_context, candidate)) {
        // The hook hears -1 before the close, because the system may give a closed descriptor's
        // number to another file, which a late shutdown from another thread would then hit.
        hook(hook_context, -1);
        close(candidate);
        return ECANCELED;
    }
    int error = 0;
    if (connect(candidate, address, address_size) != 0) {
        error = errno;
        // EINPROGRESS is the usual answer of a non-blocking connect. After EINTR the connect also
        // goes on in the background, so both are waited for rather than tried again.
        if (error == EINPROGRESS || error == EINTR) error = wait_for_connect(candidate, timeout_ms, hook, hook_context);
    }
    if (error == 0 && !set_blocking(candidate, true)) error = errno;
    if (error == 0) {
        // Stanzas are small and each is written whole: waiting to coalesce them (Nagle) only holds a
        // request back behind the peer's delayed acknowledgement, some 40 ms on every exchange.
        int on = 1;
        setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    if (error != 0) {
        if (hook) hook(hook_context, -1);
        close(candidate);
        return error;
    }
    *out_socket = candidate;
    return 0;
}

int os_connect(String host, const char* service, SocketDescriptor* out_socket, SocketHook hook, void* hook_context)
{
    char* host_cstr = alloc_cstr(host);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // The family stays zero, which is AF_UNSPEC, so both IPv4 and IPv6 addresses are returned.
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
        int error = os_connect_address(address->ai_addr, (u32)address->ai_addrlen, 0, &connected, hook, hook_context);
        if (error == 0) break;
        console_log("Error: connect: %s: %s\n", host_cstr, strerror(error));
        // A stop ends the whole loop; any other error goes on to the next address.
        if (error == ECANCELED) break;
    }
    freeaddrinfo(addresses);
    // Still -1 when no address connected, since each failed try resets it. In that case
    // *out_socket keeps the value it had.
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
    // MSG_NOSIGNAL makes a connection closed by the peer return EPIPE here instead of raising
    // SIGPIPE, which would end the process by default. The count may be less than data.size, and 0
    // reports a failure.
    ssize_t count = send(socket, data.data, data.size, MSG_NOSIGNAL);
    if (count == -1) {
        console_log("Error: send: %s\n", strerror(errno));
        return 0;
    }
    return (u64)count;
}

Buffer os_recv(SocketDescriptor socket, Buffer buffer)
{
    // The result views the start of the caller's buffer. Null data means an error, while a size of
    // 0 with the data pointer set means that the peer ended the stream.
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
