// Seeds for the fuzz targets written by ordinary tests: each request alone and each run of a
// test's consecutive requests, since a later request often answers only what an earlier one set.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testrig {

// One seed file of `dir`, named by a hash of `key`: a key written again replaces its file.
inline void WriteFuzzSeed(const std::string& dir, const std::vector<uint8_t>& bytes,
                          const std::string& key)
{
    const std::string path = dir + "/" + std::to_string(std::hash<std::string>()(key));
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// The run of the current test's requests: restarted by each test and after every `most`
// requests, a new run beginning with `start`; written as a seed after each request.
struct FuzzSeedRuns {
    std::string test;
    std::vector<uint8_t> run;
    uint32_t inRun = 0;
    uint32_t runs = 0;

    void Add(const std::string& dir, const std::vector<uint8_t>& record, uint32_t most,
             const std::vector<uint8_t>& start)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name =
            info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
        if (name != test || inRun == most) {
            runs = name != test ? 0 : runs + 1;
            test = name;
            run = start;
            inRun = 0;
        }
        run.insert(run.end(), record.begin(), record.end());
        inRun += 1;
        WriteFuzzSeed(dir, run, "run " + test + " " + std::to_string(runs));
    }
};

} // namespace testrig
