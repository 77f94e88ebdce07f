/* A Modbus TCP server on libmodbus for the end-to-end tests.
 *
 * Usage: bv-modbus-server <ipv4> <port> <map file>
 *
 * The map file holds one block per line: "<unit> <kind> <start> <value>..." with kind one of
 * holding, input, coil, discrete and the values in decimal. Each unit serves its blocks (one per
 * kind); an address outside them is answered with exception 2, a unit without blocks with
 * exception 11. Prints "LISTENING" once it accepts connections and "ACCEPT <n>" for each one.
 */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_VALUES 70000

struct block {
  int start, n;
  unsigned *v;
};
struct unit {
  struct block b[4]; /* holding, input, coil, discrete */
  modbus_mapping_t *map;
};
static struct unit units[256];
static int has_unit[256];

static int kind_index(const char *k) {
  if (!strcmp(k, "holding")) return 0;
  if (!strcmp(k, "input")) return 1;
  if (!strcmp(k, "coil")) return 2;
  if (!strcmp(k, "discrete")) return 3;
  return -1;
}

static void load(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror(path);
    exit(2);
  }
  int unit, start;
  char kind[16];
  while (fscanf(f, "%d %15s %d", &unit, kind, &start) == 3) {
    int k = kind_index(kind);
    if (unit < 0 || unit > 255 || k < 0) {
      fprintf(stderr, "bad block header\n");
      exit(2);
    }
    struct block *b = &units[unit].b[k];
    b->start = start;
    b->v = calloc(MAX_VALUES, sizeof(unsigned));
    b->n = 0;
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
      if (c == ' ') continue;
      ungetc(c, f);
      if (fscanf(f, "%u", &b->v[b->n]) != 1) {
        fprintf(stderr, "bad value\n");
        exit(2);
      }
      b->n++;
    }
    has_unit[unit] = 1;
  }
  fclose(f);
  for (int u = 0; u < 256; ++u) {
    if (!has_unit[u]) continue;
    struct block *b = units[u].b;
    modbus_mapping_t *m = modbus_mapping_new_start_address(b[2].start, b[2].n, b[3].start, b[3].n, b[0].start,
                                                           b[0].n, b[1].start, b[1].n);
    if (!m) {
      fprintf(stderr, "mapping: %s\n", modbus_strerror(errno));
      exit(2);
    }
    for (int i = 0; i < b[0].n; ++i) m->tab_registers[i] = (uint16_t)b[0].v[i];
    for (int i = 0; i < b[1].n; ++i) m->tab_input_registers[i] = (uint16_t)b[1].v[i];
    for (int i = 0; i < b[2].n; ++i) m->tab_bits[i] = b[2].v[i] ? 1 : 0;
    for (int i = 0; i < b[3].n; ++i) m->tab_input_bits[i] = b[3].v[i] ? 1 : 0;
    units[u].map = m;
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <ipv4> <port> <map file>\n", argv[0]);
    return 2;
  }
  load(argv[3]);
  modbus_t *ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
  if (!ctx) return 2;
  int server = modbus_tcp_listen(ctx, 128);
  if (server < 0) {
    fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
    return 2;
  }
  printf("LISTENING\n");
  fflush(stdout);

  fd_set refset;
  FD_ZERO(&refset);
  FD_SET(server, &refset);
  int fdmax = server;
  unsigned long accepted = 0;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    fd_set rdset = refset;
    if (select(fdmax + 1, &rdset, NULL, NULL, NULL) < 0) {
      if (errno == EINTR) continue;
      perror("select");
      return 1;
    }
    for (int fd = 0; fd <= fdmax; ++fd) {
      if (!FD_ISSET(fd, &rdset)) continue;
      if (fd == server) {
        int c = accept(server, NULL, NULL);
        if (c < 0) continue;
        if (c >= FD_SETSIZE) {
          close(c);
          continue;
        }
        FD_SET(c, &refset);
        if (c > fdmax) fdmax = c;
        printf("ACCEPT %lu\n", ++accepted);
        fflush(stdout);
        continue;
      }
      modbus_set_socket(ctx, fd);
      int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        int unit = query[6];
        if (has_unit[unit])
          modbus_reply(ctx, query, rc, units[unit].map);
        else
          modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_GATEWAY_TARGET);
      } else if (rc == -1) {
        close(fd);
        FD_CLR(fd, &refset);
      }
    }
  }
}
