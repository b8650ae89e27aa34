/* The smallest second copy: connects to the running copy's socket, sends the hand-over of
 *     handover_client <socket> <working folder> <argument>...
 * (the folder and the arguments joined with "|", then a NUL byte), and waits for the answer
 * byte. Exit code 0 once answered. Its arguments hold no "|" or "\": nothing is escaped. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
    strcpy(addr.sun_path, argv[1]);
    char payload[4096];
    size_t used = 0;
    for (int i = 2; i < argc; ++i) {
        const size_t n = strlen(argv[i]);
        if (used + n + 2 > sizeof payload) return 2;
        if (i > 2) payload[used++] = '|';
        memcpy(payload + used, argv[i], n);
        used += n;
    }
    payload[used++] = '\0';
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    if (write(fd, payload, used) != (ssize_t)used) return 1;
    shutdown(fd, SHUT_WR);
    char answer = 0;
    const int answered = read(fd, &answer, 1) == 1 && answer == 1;
    close(fd);
    return answered ? 0 : 1;
}
