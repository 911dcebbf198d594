// What a stop leaves unwritten, looked at once every process of the instance has ended
// and before its shared memory goes: the records of the journal buffer that the journal
// daemon never wrote into the journal file, and the changed blocks of each database that
// the write daemon never wrote into its data files (those of a database made anew at
// every start, AutoCreate, do not count: nothing of them is kept anyway).
#pragma once

#include <string>

namespace kovra {

// What was lost, for the log and the stop control ("12 journal records (1520 bytes) not
// written to the journal file; 40 changed blocks of database USER not written to its
// data files"); empty when everything was written.
std::string svc_unwritten_text();

}  // namespace kovra
