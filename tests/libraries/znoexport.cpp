// A library that is no $ZDLL library: it exports no ZDLL.
extern "C" int znoexport_nothing(void) { return 0; }
