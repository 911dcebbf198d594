/* A library that is no $ZDLL library: it exports no ZDLL. */
int znoexport_nothing(void) { return 0; }
