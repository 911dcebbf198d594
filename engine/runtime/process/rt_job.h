// $ZPARENT and $ZCHILD of this process. The job table's operations are the shared
// state's (engine/storage/shared/db_job.h).
#pragma once

#include <cstdint>

namespace kovra {

struct Value;

// $ZPARENT (the -parent process id) and $ZCHILD (the last JOB child that answered "1").
void rt_job_set_parent(int32_t pid);
void rt_job_set_child(int32_t pid);
const Value* rt_job_parent();  // pushed, a 64-bit integer
const Value* rt_job_child();

}  // namespace kovra
