// What volscan and diskzero show: their questions, and the report line, for
// the tests that compare the programs' output with it.
#pragma once

#include <unistd.h>

#include <regex>
#include <string>

namespace t {

// volscan's questions, and the one both programs ask last.
inline const std::string kDriveQuestion = "Which drive to test? [0-25]: ";
inline const std::string kActionQuestion =
    "Actions: 0 - sequential read\r\nActions: 1 - random read\r\nWhat to do? [0-1]: ";
inline const std::string kDisplayQuestion = "Display sector numbers? [y/n]: ";

// diskzero's count line and disk question for `disks` disks, and its
// confirmation for disk `disk`.
inline std::string DiskQuestions(unsigned disks) {
    const std::string last = std::to_string(disks ? disks - 1 : 0);
    return "Number of physical harddisks: " + std::to_string(disks) + "\r\nWhich disk to wipe? [0-" + last + "]: ";
}
inline std::string Confirmation(unsigned disk) {
    return "About to wipe physical disk " + std::to_string(disk) + "\r\nAre you sure? [y/n]: ";
}

// The closing report: elapsed time and throughput.
inline const char kReportTimes[] = R"( *\d+\.\d{3} s, physical I/O was: *\d+\.\d{3} KB/s)";
inline const std::regex kReportLine(std::string(kReportTimes) + "\r\n");

// A run's output with the time figures of its report made one, for runs
// compared byte for byte.
inline std::string WithoutTimes(const std::string& out) {
    return std::regex_replace(out, std::regex(kReportTimes), "TIME");
}

// The read end of a pipe that holds `answers` and is closed for writing:
// standard input for a run whose answers are all given at once; -1 when no
// pipe can be had.
inline int AnswerPipe(const std::string& answers) {
    int p[2];
    if (pipe(p) < 0) return -1;
    const bool ok = write(p[1], answers.data(), answers.size()) == ssize_t(answers.size());
    close(p[1]);
    if (!ok) {
        close(p[0]);
        return -1;
    }
    return p[0];
}

}  // namespace t
