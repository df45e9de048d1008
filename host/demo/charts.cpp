/*
 * Draws benchmark results into two PNG pictures: median stage times as bars on a logarithmic time
 * axis, and frame cost against instance count as two line panels. Each writer lays out its picture
 * from the top down, with header lines and a legend first, then a value range found from the data,
 * then grid, data and captions, and writes the image last. Layout constants near each writer
 * repeat the header's spacing, so a change to one has to be made in the other. Both pictures take
 * their colours from the worker count, so a count looks the same in each.
 */
#include "charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "png_image.h"
#include "stage_timer.h"

namespace skarp::host::demo {

namespace {

constexpr Rgb kBackground = {28, 28, 34}, kGrid = {58, 58, 70}, kMinorGrid = {40, 40, 50}, kAxis = {140, 140, 150};
constexpr Rgb kInk = {232, 232, 232}, kDim = {165, 165, 178}, kFloorColour = {150, 150, 150};
constexpr int32_t kMargin = 20, kScale = 2, kLine = RgbImage::kGlyphHeight * kScale;
constexpr int32_t kSwatch = 14;

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Milliseconds with about three significant digits.
std::string Ms(double ms) {
  // Without this case a tiny positive time would print as 0.000, which is how a true zero appears.
  // Further up, 0.0456 gives 0.046, 4.567 gives 4.57 and 45.67 gives 45.7.
  if (ms > 0 && ms < 0.001) return "<0.001";
  if (ms < 0.1) return Format("%.3f", ms);
  if (ms < 10) return Format("%.2f", ms);
  return Format(ms < 1000 ? "%.1f" : "%.0f", ms);
}

// 0.001, 0.01, ..., 1, 10, 100 as a tick label.
std::string Decade(int exponent) {
  char text[32];
  // The precision is the number of decimals the power needs: exponent -3 prints 0.001 with three,
  // exponent 2 prints 100 with none.
  std::snprintf(text, sizeof text, "%.*f", std::max(0, -exponent), std::pow(10.0, exponent));
  return text;
}

std::string Workers(int threads) { return std::to_string(threads) + (threads == 1 ? " WORKER" : " WORKERS"); }

// 100K, 250K, 1M, 2.5M.
std::string Count(int32_t n) {
  // Exact multiples use integer division and show no decimal, others are rounded to one: 1000000
  // gives 1M, 2500000 gives 2.5M and 1234 gives 1.2K.
  if (n >= 1000000) return n % 1000000 ? Format("%.1fM", n / 1e6) : std::to_string(n / 1000000) + "M";
  if (n >= 1000) return n % 1000 ? Format("%.1fK", n / 1e3) : std::to_string(n / 1000) + "K";
  return std::to_string(n);
}

void Swatch(RgbImage& image, int32_t x, int32_t y, Rgb colour, const std::string& text) {
  image.FillRect(x, y, x + kSwatch, y + kSwatch, colour);
  image.Text(x + kSwatch + 8, y, text, kInk, kScale);
}

// Repeats the spacing of Swatch, square plus 8 plus text, and adds 28 pixels before the next
// legend entry.
int32_t SwatchWidth(const std::string& text) { return kSwatch + 8 + RgbImage::TextWidth(text, kScale) + 28; }

// Dashes of 6 pixels every 12 from x0 + phase: two lines at phases 0 and 6 stay apart where they meet.
void Dashed(RgbImage& image, int32_t x0, int32_t x1, int32_t y, Rgb colour, int32_t phase = 0) {
  // The last dash is cut at x1. From x0 = 100 with phase 6 the dashes cover 106 to 112, 118 to 124
  // and so on, the gaps of phase 0.
  for (int32_t x = x0 + phase; x < x1; x += 12) image.FillRect(x, y, std::min(x + 6, x1), y + 2, colour);
}

// --- out/stages.png ---------------------------------------------------------

constexpr int32_t kBar = 10, kBarGap = 2, kGroupGap = 10, kFrameGap = 14;
constexpr int32_t kLabelColumn = 28 * 6 * kScale;  // 28 characters: the longest stage name fits
constexpr int32_t kPlotWidth = 860, kValueRoom = 70;
// Room for what WriteStageChart puts above the bars: two header lines, the legend row and the
// upper row of decade labels.
constexpr int32_t kPlotTop = kMargin + 2 * (kLine + 10) + kSwatch + 16 + kLine + 8;
constexpr int32_t kPlotLeft = kMargin + kLabelColumn + 12;

// The last bar is followed by the group gap in place of a bar gap: three bars take 3 * 12 - 2 + 10
// = 44 pixels.
int32_t GroupHeight(size_t bars) { return static_cast<int32_t>(bars) * (kBar + kBarGap) - kBarGap + kGroupGap; }

// The time axis: whole decades around every value drawn, from 0.0001 ms at the least.
struct LogAxis {
  // X divides by high - low, so high must be above low; AxisOver sees to that.
  int low, high;  // decades
  // Position by logarithm, held inside the plot. On an axis from -2 to 2, 1 ms has t = 0.5 and
  // lands at 368 + 430 = 798; a value below the lowest decade sits on the left edge.
  double X(double ms) const {
    const double t = (std::log10(ms) - low) / (high - low);
    return kPlotLeft + std::clamp(t, 0.0, 1.0) * kPlotWidth;
  }
};

LogAxis AxisOver(const std::vector<double>& values) {
  double least = 1e300, most = 0;
  for (double v : values) {
    // Zeros have no logarithm and would spoil the minimum, so they do not count towards the range.
    if (v > 0) least = std::min(least, v), most = std::max(most, v);
  }
  // With nothing positive to show, the axis runs from 0.001 to 100 ms.
  if (most <= 0) return {-3, 2};
  const int low = std::max(-4, static_cast<int>(std::floor(std::log10(least))));
  // Values from 0.03 to 7 give decades -2 to 1. If all values are exactly 1, floor and ceiling are
  // both 0, and low + 1 keeps the axis one decade wide.
  return {low, std::max(low + 1, static_cast<int>(std::ceil(std::log10(most))))};
}

// A line at every 1, 2, ..., 9 times a power of ten, each decade labelled above and below.
void TimeAxis(RgbImage& image, const LogAxis& axis, int32_t top, int32_t bottom) {
  for (int decade = axis.low; decade <= axis.high; ++decade) {
    // The last decade gets just its first line, because the axis ends there and its multiples
    // would be clamped onto the right edge.
    for (int step = 1; step < (decade < axis.high ? 10 : 2); ++step) {
      const int32_t x = static_cast<int32_t>(axis.X(step * std::pow(10.0, decade)));
      image.FillRect(x, top, x + 1, bottom, step == 1 ? kGrid : kMinorGrid);
    }
    const int32_t x = static_cast<int32_t>(axis.X(std::pow(10.0, decade)));
    const std::string label = Decade(decade);
    const int32_t w = RgbImage::TextWidth(label, kScale);
    image.Text(x - w / 2, top - kLine - 6, label, kDim, kScale);
    image.Text(x - w / 2, bottom + 6, label, kDim, kScale);
  }
}

}  // namespace

Rgb WorkerColour(int threads) {
  constexpr Rgb kColours[] = {{240, 150, 60}, {80, 170, 245}, {120, 210, 120}, {220, 110, 200}};
  // Four or more workers share the last colour.
  return kColours[std::clamp(threads - 1, 0, 3)];
}

// Counts one group more than the stages, for the whole frame, and one bar more than the runs, for
// the floor. The height adds up the same steps WriteStageChart takes below the plot, so the
// caption still fits.
ChartSize StageChartSize(size_t stages, size_t runs) {
  const int32_t group = GroupHeight(runs + 1);
  return {kPlotLeft + kPlotWidth + kValueRoom + kMargin,
          kPlotTop + static_cast<int32_t>(stages + 1) * group + kFrameGap + 6 + kLine + 10 + kLine + kMargin};
}

// Needs at least one run, since the last after sorting is dereferenced. Stage names and their
// number come from that run, so the others must hold the same stages in the same order.
void WriteStageChart(const std::vector<const FrameDemoResult*>& unordered, const std::string& path) {
  std::vector<const FrameDemoResult*> runs = unordered;
  // Sorting a copy of the pointers leaves the caller's order alone and puts the run with the most
  // workers last.
  std::sort(runs.begin(), runs.end(), [](auto* a, auto* b) { return a->bandwidth.threads < b->bandwidth.threads; });
  const FrameDemoResult& most = *runs.back();  // its bandwidth sets the floor drawn
  const size_t stages = most.stageNames.size();
  // Per group (the stages, then the frame): each run's median, then the floor.
  std::vector<std::vector<double>> bars(stages + 1);
  std::vector<double> every;
  for (size_t s = 0; s <= stages; ++s) {
    // Index s == stages stands for the whole frame. Medians go in by run order, so bars[s][b]
    // belongs to runs[b] and the entry after them is the floor.
    for (const FrameDemoResult* r : runs) bars[s].push_back(r->Median(s < stages ? r->stageMs[s] : r->frameMs));
    bars[s].push_back(most.Median(s < stages ? most.stageFloorMs[s] : most.frameFloorMs));
    every.insert(every.end(), bars[s].begin(), bars[s].end());
  }
  // One axis covers stages, frame and floors together, which makes bar lengths comparable between
  // groups.
  const LogAxis axis = AxisOver(every);
  const ChartSize size = StageChartSize(stages, runs.size());
  RgbImage image(size.width, size.height, kBackground);

  int32_t y = kMargin;
  image.Text(kMargin, y, "Frame stages: median ms per frame, " + std::to_string(most.instanceCount) + " instances, " +
                             std::to_string(most.frameMs.size()) + " frames",
             kInk, kScale);
  y += kLine + 10;
  image.Text(kMargin, y, "Floor: the bytes a stage must move over " + Format("%.1f", most.bandwidth.readBytesPerSecond / 1e9) +
                             " GB/s read, " + Format("%.1f", most.bandwidth.copyBytesPerSecond / 1e9) + " GB/s copy (" +
                             Workers(most.bandwidth.threads) + ")",
             kDim, kScale);
  y += kLine + 10;
  int32_t x = kMargin;
  for (const FrameDemoResult* r : runs) {
    Swatch(image, x, y, WorkerColour(r->bandwidth.threads), Workers(r->bandwidth.threads));
    x += SwatchWidth(Workers(r->bandwidth.threads));
  }
  Swatch(image, x, y, kFloorColour, "floor");

  const int32_t group = GroupHeight(runs.size() + 1);
  const int32_t plotBottom = kPlotTop + static_cast<int32_t>(stages + 1) * group + kFrameGap;
  TimeAxis(image, axis, kPlotTop - 4, plotBottom);
  for (size_t s = 0; s <= stages; ++s) {
    // The frame's group is pushed down by an extra gap to set it off from the stages.
    const int32_t top = kPlotTop + static_cast<int32_t>(s) * group + (s == stages ? kFrameGap : 0);
    // The rule lies midway in the space above the frame: group gap and frame gap make 24 pixels,
    // and 7 + 5 puts it 12 above the first bar.
    if (s == stages) image.FillRect(kMargin, top - kFrameGap / 2 - kGroupGap / 2, kPlotLeft + kPlotWidth, top - kFrameGap / 2 - kGroupGap / 2 + 1, kAxis);
    // The two arms differ in type, so the conditional makes a temporary string, which this
    // reference keeps alive for the loop body.
    const std::string& name = s < stages ? most.stageNames[s] : "frame";
    const std::string label = StageRowLabel(name);
    const bool part = label != name;  // of the request above it
    const int32_t barsHeight = group - kGroupGap;
    image.Text(kMargin, top + (barsHeight - kLine) / 2, label, part ? kDim : kInk, kScale);
    for (size_t b = 0; b < bars[s].size(); ++b) {
      const bool floor = b + 1 == bars[s].size();
      const double ms = bars[s][b];
      const int32_t barTop = top + static_cast<int32_t>(b) * (kBar + kBarGap);
      // A zero cannot be placed on a log axis, so its bar is empty and its text starts at the
      // axis.
      const int32_t end = ms > 0 ? static_cast<int32_t>(axis.X(ms)) : kPlotLeft;
      // The floor's index equals runs.size(), so runs[b] may be read just for the other bars.
      image.FillRect(kPlotLeft, barTop, end, barTop + kBar, floor ? kFloorColour : WorkerColour(runs[b]->bandwidth.threads));
      const std::string value = floor && ms <= 0 ? "no floor" : Ms(ms);
      image.Text(end + 4, barTop + (kBar - RgbImage::kGlyphHeight) / 2, value, floor && ms <= 0 ? kDim : kInk);
    }
  }
  // Drawn after the bars so that they do not cover the axis line.
  image.FillRect(kPlotLeft, kPlotTop - 4, kPlotLeft + 1, plotBottom, kAxis);
  const std::string caption = "ms per frame (log scale)";
  image.Text(kPlotLeft + (kPlotWidth - RgbImage::TextWidth(caption, kScale)) / 2, plotBottom + 6 + kLine + 10, caption, kDim,
             kScale);
  image.WritePng(path);
}

// --- out/scaling.png --------------------------------------------------------

namespace {

constexpr int32_t kPanelTop = kMargin + 2 * (kLine + 10) + kSwatch + 20;
constexpr int32_t kPanelGap = 40, kYLabelRoom = 70;

// 1, 2 or 5 times a power of ten, giving at most about six ticks up to `most`.
double NiceStep(double most) {
  // The lower bound keeps the logarithm finite when the largest value is zero.
  const double rough = std::max(most, 1e-9) / 5;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  // The first candidate not below a fifth of the range wins: 23 gives 4.6 and so a step of 5, 37
  // gives 7.4 and so 10.
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}

// Maps data to pixels. X needs positive counts with mostCount above leastCount, and Y needs yMost
// above zero.
struct Panel {
  int32_t left, top, right, bottom;  // the plot area
  double leastCount, mostCount, yMost;
  double X(double count) const {
    // The base of the logarithm cancels out. Between 100 and 10000, a count of 1000 falls in the
    // middle.
    return left + (std::log(count) - std::log(leastCount)) / (std::log(mostCount) - std::log(leastCount)) * (right - left);
  }
  // Image rows grow downwards, so larger values are subtracted from the bottom edge.
  double Y(double value) const { return bottom - value / yMost * (bottom - top); }
};

// One panel: its title, axes and a line per worker count through value(point).
template <class Value>
Panel DrawPanel(RgbImage& image, const ScalingResult& r, int32_t left, int32_t width, const std::string& title,
                const char* format, Value value, double reach = 0) {
  double most = reach;  // the axis reaches at least this far
  for (const ScalingPoint& p : r.points) most = std::max(most, value(p));
  // The 15 percent leaves headroom for labels above the highest point: a top value of 20 becomes
  // 23, the step 5 and the axis end 25.
  const double step = NiceStep(most * 1.15);
  // The space under the plot holds the size labels and the caption, one line each.
  Panel panel{left + kYLabelRoom, kPanelTop + kLine + 14, left + width, kScalingChartSize.height - kMargin - 2 * kLine - 24};
  std::vector<int32_t> sizes;
  // The same size appears once per worker count among the points, so duplicates are dropped before
  // sorting.
  for (const ScalingPoint& p : r.points) {
    if (std::find(sizes.begin(), sizes.end(), p.instances) == sizes.end()) sizes.push_back(p.instances);
  }
  std::sort(sizes.begin(), sizes.end());
  // The margins keep the end points off the panel's edges and give a single size a range of its
  // own: 1300 alone spans 1000 to 1690.
  panel.leastCount = sizes.empty() ? 1 : sizes.front() / 1.3;
  panel.mostCount = sizes.empty() ? 10 : sizes.back() * 1.3;
  panel.yMost = std::ceil(most * 1.15 / step) * step;
  if (panel.yMost <= 0) panel.yMost = 1;
  image.Text(panel.left, kPanelTop, title, kInk, kScale);
  // Half a step of tolerance keeps the last tick when repeated addition ends slightly above yMost.
  for (double tick = 0; tick <= panel.yMost + step / 2; tick += step) {
    const int32_t y = static_cast<int32_t>(panel.Y(tick));
    image.FillRect(panel.left, y, panel.right, y + 1, tick == 0 ? kAxis : kGrid);
    const std::string label = Format(step < 1 ? "%.1f" : "%.0f", tick);
    image.Text(panel.left - 8 - RgbImage::TextWidth(label, kScale), y - kLine / 2, label, kDim, kScale);
  }
  for (int32_t n : sizes) {
    const int32_t x = static_cast<int32_t>(panel.X(n));
    image.FillRect(x, panel.top, x + 1, panel.bottom, kMinorGrid);
    const std::string label = Count(n);
    image.Text(x - RgbImage::TextWidth(label, kScale) / 2, panel.bottom + 8, label, kDim, kScale);
  }
  image.FillRect(panel.left, panel.top, panel.left + 1, panel.bottom + 1, kAxis);
  const std::string caption = "instances (log scale)";
  image.Text(panel.left + (panel.right - panel.left - RgbImage::TextWidth(caption, kScale)) / 2, panel.bottom + 8 + kLine + 10,
             caption, kDim, kScale);
  for (int threads : r.options.threads) {
    const Rgb colour = WorkerColour(threads);
    const ScalingPoint* previous = nullptr;
    for (int32_t n : sizes) {
      const ScalingPoint* p = r.Find(n, threads);
      // A size not measured with this worker count is skipped, and the line runs on from the
      // previous measured point.
      if (!p) continue;
      const float x = static_cast<float>(panel.X(n)), y = static_cast<float>(panel.Y(value(*p)));
      if (previous) {
        const float px = static_cast<float>(panel.X(previous->instances)), py = static_cast<float>(panel.Y(value(*previous)));
        // A second line one pixel lower makes the stroke thicker.
        for (int d = 0; d < 2; ++d) image.Line(px, py + d, x, y + d, colour);
      }
      const int32_t cx = static_cast<int32_t>(x), cy = static_cast<int32_t>(y);
      image.FillRect(cx - 3, cy - 3, cx + 4, cy + 4, colour);
      // The highest figure of a size above its point, the others below.
      bool highest = true;
      for (int other : r.options.threads) {
        const ScalingPoint* q = r.Find(n, other);
        // The comparison is strict, so equal figures both count as highest and are labelled above.
        if (q && other != threads && value(*q) > value(*p)) highest = false;
      }
      const std::string label = Format(format, value(*p));
      const int32_t ly = highest ? cy - 8 - RgbImage::kGlyphHeight : cy + 8;
      image.Text(cx - RgbImage::TextWidth(label) / 2, ly, label, colour);
      previous = p;
    }
  }
  return panel;
}

}  // namespace

void WriteScalingChart(const ScalingResult& r, const std::string& path) {
  RgbImage image(kScalingChartSize.width, kScalingChartSize.height, kBackground);
  int32_t y = kMargin;
  const ScalingOptions& o = r.options;
  image.Text(kMargin, y, "Frame cost against city size: median of " + std::to_string(o.frames) + " frames, " +
                             std::to_string(o.lightsPerMillion) + " lights and " + std::to_string(o.probesPerMillion) +
                             " probes per million instances",
             kInk, kScale);
  y += kLine + 10;
  std::string growth = "Per instance, " + Count(r.LargestSize()) + " over " + Count(o.referenceSize) + ":";
  for (size_t t = 0; t < o.threads.size(); ++t) {
    growth += (t ? ", " : " ") + Workers(o.threads[t]) + " " + Format("%.2f", r.GrowthRatio(o.threads[t]));
  }
  growth += " (limit " + Format("%.2f", kScalingLimit) + "), load average " + Format("%.1f", r.loadBefore) + " before, " +
            Format("%.1f", r.loadAfter) + " after";
  image.Text(kMargin, y, growth, kDim, kScale);
  y += kLine + 10;
  int32_t x = kMargin;
  for (int threads : o.threads) {
    Swatch(image, x, y, WorkerColour(threads), Workers(threads));
    x += SwatchWidth(Workers(threads));
  }
  for (size_t t = 0; t < o.threads.size(); ++t) {
    // The sample line shows the worker counts' dashes together, with the phases used for the limit
    // lines in the right panel.
    Dashed(image, x, x + 3 * kSwatch, y + kSwatch / 2 - 1, WorkerColour(o.threads[t]), static_cast<int32_t>(6 * t));
  }
  image.Text(x + 3 * kSwatch + 8, y, Format("%.2f", kScalingLimit) + " x the " + Count(o.referenceSize) + " figure per instance",
             kInk, kScale);

  const int32_t width = (kScalingChartSize.width - 2 * kMargin - kPanelGap) / 2;
  DrawPanel(image, r, kMargin, width, "ms per frame", "%.1f", [](const ScalingPoint& p) { return p.medianMs; });
  // The limit for a worker count is its own cost per instance at the reference size times
  // kScalingLimit; 0 means that size was not measured, and the loops below then draw no limit
  // line.
  const auto limitOf = [&](int threads) {
    const ScalingPoint* reference = r.Find(o.referenceSize, threads);
    return reference ? kScalingLimit * reference->NanosecondsPerInstance() : 0.0;
  };
  double highestLimit = 0;
  for (int threads : o.threads) highestLimit = std::max(highestLimit, limitOf(threads));
  // Passing the highest limit as the reach stretches the axis so that the limit lines stay inside
  // the panel even when the measured points lie far below them. The returned panel supplies the
  // mapping to place them.
  const Panel perInstance = DrawPanel(
      image, r, kMargin + width + kPanelGap, width, "ns per instance", "%.0f",
      [](const ScalingPoint& p) { return p.NanosecondsPerInstance(); }, highestLimit);
  for (size_t t = 0; t < o.threads.size(); ++t) {
    const double limit = limitOf(o.threads[t]);
    if (limit <= 0) continue;
    Dashed(image, perInstance.left + 1, perInstance.right, static_cast<int32_t>(perInstance.Y(limit)),
           WorkerColour(o.threads[t]), static_cast<int32_t>(6 * t));
  }
  image.WritePng(path);
}

}  // namespace skarp::host::demo
