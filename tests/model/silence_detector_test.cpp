#include "model/silence_detector.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vellora {
namespace {

// A 100-per-second envelope of `seconds`, loud everywhere except in the given runs of silence.
AmplitudeEnvelope envelope(double offset,
                           double seconds,
                           std::initializer_list<std::pair<double, double>> quiet,
                           float quietAmplitude = 0)
{
    AmplitudeEnvelope e{QUuid::createUuid(), offset, {}};
    const int points = static_cast<int>(std::lround(seconds * 100));
    for (int k = 0; k < points; ++k) {
        const double t = k * 441 / 44100.0;
        float amplitude = 0.3f;
        for (const auto &[from, to] : quiet) {
            // Half a step of slack, so a run bounded by 2.50 and 3.20 covers those points.
            if (t >= from - 0.005 && t < to - 0.005)
                amplitude = quietAmplitude;
        }
        e.amplitudes.append({t, amplitude});
    }
    return e;
}

QList<std::pair<double, double>> spans(const QList<SilenceRegion> &regions)
{
    QList<std::pair<double, double>> result;
    for (const SilenceRegion &r : regions)
        result.append({r.startTime, r.endTime});
    return result;
}

void expectSpans(const QList<SilenceRegion> &regions,
                 const QList<std::pair<double, double>> &expected)
{
    const auto actual = spans(regions);
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9) << i;
    }
}

TEST(SilenceDetector, DigitalSilenceReadsMinus100AndTheThresholdItselfIsNotSilent)
{
    EXPECT_NEAR(amplitudeLevelDb(0), -100.0f, 1e-4);
    EXPECT_NEAR(amplitudeLevelDb(1), 0.0f, 1e-6);

    const float amplitude = 0.01f;
    const float level = amplitudeLevelDb(amplitude);
    AmplitudeEnvelope e{QUuid::createUuid(), 0, {}};
    for (int k = 0; k < 100; ++k)
        e.amplitudes.append({k * 0.01, amplitude});
    EXPECT_TRUE(findSilenceRegions({e}, level, 0.5).isEmpty()) << "a level equal to the threshold";
    EXPECT_EQ(findSilenceRegions({e}, std::nextafter(level, 0.0f), 0.5).size(), 1);
    // With the default threshold, digital silence is silent.
    EXPECT_EQ(findSilenceRegions({envelope(0, 2, {{0, 2}})}, -40, 0.5).size(), 1);
}

TEST(SilenceDetector, RunsAreKeptOrDroppedByLength)
{
    struct Case
    {
        const char *name;
        AmplitudeEnvelope input;
        QList<std::pair<double, double>> expected;
    };
    const Case cases[] = {
        // The run ends where the first loud point begins.
        {"kept", envelope(0, 5, {{2.5, 3.2}}), {{2.5, 3.2}}},
        {"too short", envelope(0, 5, {{2.5, 2.9}}), {}},
        // A run lasting to the end ends at the last point, one step before the end.
        {"to the end", envelope(0, 5, {{4.0, 5.0}}), {{4.0, 4.99}}},
        {"two runs", envelope(0, 5, {{0, 0.6}, {1.0, 1.2}, {3.0, 4.0}}), {{0, 0.6}, {3.0, 4.0}}},
        {"offset of the file", envelope(10, 8, {{1.0, 2.0}}), {{11.0, 12.0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Point times are multiples of 441 samples, so compare with the points' own times.
        QList<std::pair<double, double>> expected;
        for (const auto &[from, to] : c.expected) {
            auto snap = [&](double t) {
                return c.input.timeOffset +
                       std::round((t - c.input.timeOffset) * 100) * 441 / 44100.0;
            };
            expected.append({snap(from), snap(to)});
        }
        expectSpans(findSilenceRegions({c.input}, -40, 0.5), expected);
    }
}

TEST(SilenceDetector, EnvelopesOfSeveralFilesKeepTheirOffsets)
{
    AmplitudeEnvelope empty{QUuid::createUuid(), 0, {}};
    const auto found = findSilenceRegions(
        {empty, envelope(10, 8, {{1.0, 2.0}}), envelope(18, 2, {{0.5, 1.5}})}, -40, 0.5);
    expectSpans(found, {{11.0, 12.0}, {18.5, 19.5}});
}

class ProtectWords : public ::testing::Test
{
protected:
    QList<MediaFile> files{{QUuid::createUuid(), {}, "a.wav", 10, false, {}},
                           {QUuid::createUuid(), {}, "b.wav", 8, false, {}}};
    QHash<QUuid, QList<WordTimestamp>> words;

    void addWord(int file, double start, double end)
    {
        words[files[file].id].append({QUuid::createUuid(), "word", start, end});
    }
    static SilenceRegion silence(double start, double end)
    {
        return {QUuid::createUuid(), start, end};
    }
};

TEST_F(ProtectWords, WordsSplitOrRemoveSilences)
{
    addWord(1, 1.4, 1.6);  // 11.4 to 11.6 on the timeline
    addWord(0, 4.0, 6.0);  // covers the silence from 4.5 to 5.5 whole
    addWord(0, 8.0, 8.25); // touches the start of the silence from 8.25
    const QList<SilenceRegion> silences{silence(11.0, 12.0), silence(4.5, 5.5), silence(8.25, 9.0)};

    expectSpans(protectWords(silences, files, words, 0.5), {{8.25, 9.0}});
    expectSpans(protectWords(silences, files, words, 0.3),
                {{11.0, 11.4}, {11.6, 12.0}, {8.25, 9.0}});
}

TEST_F(ProtectWords, IdsStayOnlyWhenThereAreNoWords)
{
    const QList<SilenceRegion> silences{silence(1.0, 2.0), silence(11.0, 12.0)};
    words[files[1].id]; // a file with an empty word list has no words either
    EXPECT_EQ(protectWords(silences, files, words, 0.5), silences);

    addWord(0, 5.0, 5.5); // touches neither silence
    const auto result = protectWords(silences, files, words, 0.5);
    ASSERT_EQ(result.size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        EXPECT_NE(result[i].id, silences[i].id);
        EXPECT_EQ(result[i].startTime, silences[i].startTime);
        EXPECT_EQ(result[i].endTime, silences[i].endTime);
    }
}

} // namespace
} // namespace vellora
