// `cmake --install` of this build into a prefix of the test's own: the
// README lands beside the documents it links, names the installed programs
// by their names and the sample configuration where it was installed.
#include <gtest/gtest.h>

#include "harness/harness.h"

TEST(Install, ReadmeFitsWhereItIsInstalled)
{
    temp_dir prefix;
    std::string out;
    ASSERT_EQ(0, run_to_end({DIAGLOG_CMAKE, "--install", DIAGLOG_BINARY_DIR, "--prefix", prefix.path}, out, "",
                            300000))
        << out;
    const std::string doc = prefix.path + "/share/doc/diaglog", sample = prefix.path + "/share/diaglog/sample.cfg";
    std::string readme = read_file(doc + "/README.md");
    ASSERT_NE(std::string::npos, readme.find("# diaglog\n"));
    for (const char *tree_path : {"build/diaglog", "build/diagcheck", "docs/", "config/sample.cfg"})
        EXPECT_EQ(std::string::npos, readme.find(tree_path)) << tree_path;
    for (const char *name : {"RELIABILITY.md", "DIAGCHECK.md", "BENCHMARKS.md", "TESTING.md", "timeline.png"}) {
        EXPECT_NE(std::string::npos, readme.find(std::string("](") + name + ")")) << name;
        EXPECT_TRUE(S_ISREG(file_mode(doc + "/" + name))) << name;
    }
    EXPECT_NE(std::string::npos, readme.find("diaglog -c " + sample + " -s 1 -p ./ttyUSB0"));
    EXPECT_TRUE(S_ISREG(file_mode(sample)));
    EXPECT_TRUE(S_ISREG(file_mode(prefix.path + "/bin/diaglog")));
}
