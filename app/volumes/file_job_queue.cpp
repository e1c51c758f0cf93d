/*
 * Sets up the scan's queue so that a step's exception becomes a Failed outcome carrying the file's
 * path and error text.
 */
#include "volumes/file_job_queue.h"

namespace corvanta {

FileJobQueue::FileJobQueue(int maxWorkers, Work work)
    : JobQueue(maxWorkers, std::move(work), [](const FileJob &job, const QString &error) {
        FileJobOutcome outcome;
        outcome.kind = FileJobOutcome::Kind::Failed;
        outcome.path = job.path;
        outcome.error = error;
        return outcome;
    })
{ }

} // namespace corvanta
