// Operating-system calls: whole-file reading and the TCP socket of the XMPP connection.
#include "os_gnulinux.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessel.h"

// Reads a whole file into one heap block ended by a null byte, which the caller must free. Null
// comes back both for a failure and for an empty file, but just a failure writes a console line.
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
    // One byte more than the file holds, for the closing null: 11 for a file of 10.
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
