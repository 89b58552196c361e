#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/base64.hpp"
#include "ezpl/adapter.hpp"
#include "ezpl/generator_support.hpp"
#include "ezpl/tspl.hpp"
#include "render/png_builder.hpp"

namespace vantrel::ezpl {
namespace {

using namespace testing;

// An 8 x 8 PNG: a few dozen bytes of request for each picture, whatever the box it is drawn in.
std::string tiny_png() {
    return "data:image/png;base64," + base64_encode(vantrel::testing::black_png({8, 8, 8, 0}));
}

LabelTemplate pictures(std::size_t count, double box_mm) {
    std::vector<LabelElement> elements;
    for (std::size_t i = 0; i < count; ++i) elements.push_back(ImageElement{0, 0, box_mm, box_mm, tiny_png(), {}, "stretch"});
    return LabelTemplate{CanvasSettings{50, 30, 203}, std::move(elements)};
}

// Texts that carry the designer's picture: TSPL holds their bitmaps until the job is built, as EZPL
// holds those of its pictures.
LabelTemplate text_pictures(std::size_t count, double box_mm) {
    std::vector<LabelElement> elements;
    for (std::size_t i = 0; i < count; ++i) {
        TextElement text{0, 0, box_mm, box_mm, "x"};
        text.rendered_image = tiny_png();
        elements.push_back(std::move(text));
    }
    return LabelTemplate{CanvasSettings{50, 30, 203}, std::move(elements)};
}

struct Generator {
    const char* name;
    const char* target;  // the generator's logger
    std::function<Result<JobData>(const LabelTemplate&, render::MemoryBudget&)> generate;
    std::function<LabelTemplate(std::size_t, double)> held_pictures;  // pictures held until the job is built
};

const Generator kGenerators[] = {
    {"EZPL", "vantrel::ezpl::adapter",
     [](const LabelTemplate& l, render::MemoryBudget& m) { return adapter::generate_ezpl_with_settings(l, {}, {}, m); },
     pictures},
    {"TSPL", "vantrel::ezpl::tspl",
     [](const LabelTemplate& l, render::MemoryBudget& m) { return tspl::generate_tspl_with_settings(l, {}, {}, m); },
     text_pictures},
};

class JobBudget : public GeneratorTest {
protected:
    JobBudget() : GeneratorTest("vantrel::ezpl") {}
};

// Forty pictures in 150 mm boxes from a request of a few kilobytes: each render fits the job's
// allowance on its own, but what the job already holds grows with every picture. The pictures past
// the point where the job is full are refused one by one and logged; the job is exactly the job of the
// pictures before that point, and the same on every run.
TEST_F(JobBudget, PicturesPastTheJobsAllowanceAreRefusedInOrder) {
    constexpr std::size_t count = 40;
    constexpr std::uint64_t allowance = 12ull << 20;
    const auto& g = kGenerators[0];
    {
        vantrel::test::LogCapture log(g.target, "%l|%v");
        render::MemoryBudget memory(allowance);
        auto job = g.generate(pictures(count, 150), memory);
        ASSERT_TRUE(job.has_value()) << job.error().message();
        EXPECT_LE(memory.held(), allowance);

        const auto lines = log.lines();
        std::vector<std::string> refusals;
        for (const auto& line : lines)
            if (line.starts_with("error|")) refusals.push_back(line);
        ASSERT_GT(refusals.size(), 0u);
        ASSERT_LT(refusals.size(), count - 1);
        const std::size_t kept = count - refusals.size();
        for (std::size_t i = kept; i < count; ++i) {
            std::string want =
                fmt::format("error|Failed to render image idx={}: Image too large: 1199x1199 dots exceed the ", i);
            EXPECT_TRUE(refusals[i - kept].starts_with(want)) << refusals[i - kept] << "\nwanted: " << want;
            EXPECT_TRUE(refusals[i - kept].ends_with(" MiB left of the print job's 12 MiB limit")) << refusals[i - kept];
        }

        render::MemoryBudget ample(1ull << 30);
        auto first = g.generate(pictures(kept, 150), ample);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(as_text(*job), as_text(*first));

        render::MemoryBudget again(allowance);
        auto repeated = g.generate(pictures(count, 150), again);
        ASSERT_TRUE(repeated.has_value());
        EXPECT_EQ(as_text(*job), as_text(*repeated));
    }
}

// A hundred small pictures that each render easily, but whose bitmaps and the job built from them do
// not fit together: the job itself is refused with a message that says so.
TEST_F(JobBudget, JobBytesPastTheAllowanceFailTheJob) {
    for (const auto& g : kGenerators) {
        SCOPED_TRACE(g.name);
        const LabelTemplate label = g.held_pictures(100, 20);
        render::MemoryBudget ample(1ull << 30);
        auto whole = g.generate(label, ample);
        ASSERT_TRUE(whole.has_value());

        vantrel::test::LogCapture log(g.target, "%l|%v");
        render::MemoryBudget memory(whole->size() * 3 / 2);
        auto job = g.generate(label, memory);
        ASSERT_FALSE(job.has_value());
        EXPECT_TRUE(job.error().message().starts_with("Print job too large: ")) << job.error().message();
        EXPECT_TRUE(log.lines().empty()) << log.text();  // every picture rendered
        EXPECT_EQ(memory.held(), 0u);
    }
}

// A job whose memory the agent cannot give now waits, and when room comes it gives the same bytes as
// on an idle agent.
TEST_F(JobBudget, AJobWaitsForTheAgentsRoomAndGivesTheSameBytes) {
    const LabelTemplate label = pictures(3, 100);
    for (const auto& g : kGenerators) {
        SCOPED_TRACE(g.name);
        render::AgentMemory idle_agent(64ull << 20);
        render::MemoryBudget alone(idle_agent);
        auto reference = g.generate(label, alone);
        ASSERT_TRUE(reference.has_value());

        render::AgentMemory agent(64ull << 20);
        std::optional<render::MemoryBudget> other(std::in_place, agent);
        ASSERT_TRUE(other->take(60ull << 20));

        std::atomic<bool> done{false};
        Result<JobData> job = fail("not run");
        std::thread printing([&] {
            render::MemoryBudget memory(agent);
            job = g.generate(label, memory);
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (agent.waiting() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(agent.waiting(), 1u);
        EXPECT_FALSE(done);

        other.reset();
        printing.join();
        ASSERT_TRUE(job.has_value()) << job.error().message();
        EXPECT_EQ(as_text(*job), as_text(*reference));
        EXPECT_EQ(agent.in_use(), 0u);
    }
}

}  // namespace
}  // namespace vantrel::ezpl
