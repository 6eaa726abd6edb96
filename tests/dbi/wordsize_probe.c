/* A plug-in of the host's word size for the 32-bit build's loader scenario:
 * it offers both exports of a driver, so only its ELF class can make the
 * loader refuse it. Built with the host compiler, never with the build's. */
void* xp_create_sqlite(void) { return 0; }
void xpsqlite_set_logging(int flag) { (void)flag; }
