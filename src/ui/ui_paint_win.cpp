// Drawing: Direct2D for shapes and the logo, DirectWrite for text, all in DIPs (the render
// target's DPI carries the scale). Resources are made on the first paint and kept until the
// render target is lost or the window is minimised.
#include <windows.h>
// The lean windows.h leaves out what the COM headers need.
#include <ole2.h>

#include <d2d1.h>
#include <dwrite.h>
#include <fmt/format.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <array>
#include <cmath>
#include <map>

#include "sys/calendar.h"
#include "sys/error.h"
#include "sys/win_util.h"
#include "ui/ui_text.h"
#include "ui/ui_view.h"
#include "ui/ui_window.h"
#include "version.h"

namespace varnel {

using Microsoft::WRL::ComPtr;

namespace {

// The text formats, in the order they are made.
enum Format { kSmall, kTitle, kBody, kNote, kStrong, kFormats };
// Each name picks one branch of Painter::icon; the dock and undock pair, like eye and hidden,
// share most of their strokes.
enum class Icon { close, minimise, settings, eye, hidden, refresh, expand, shrink, dock, undock };
// Maps to DirectWrite's leading, centre and trailing text alignment in Painter::text.
enum class Align { left, centre, right };

// RectF and D2D1_RECT_F share the same left, top, right, bottom order, so the fields copy straight
// across.
D2D1_RECT_F d2d(const RectF& r) {
  return D2D1::RectF(r.left, r.top, r.right, r.bottom);
}

// Splits a 0xRRGGBB value into three 0–1 channels; for example 0x336699 gives 0x33/255 = 0.2 red,
// 0.4 green and 0.6 blue, with the opacity as alpha.
D2D1_COLOR_F d2d_colour(std::uint32_t rgb, float opacity = 1.0f) {
  return D2D1::ColorF(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                      static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                      static_cast<float>(rgb & 0xFF) / 255.0f, opacity);
}

// Turns a failed HRESULT into readable text for the status line set when painting fails.
std::string hresult_text(HRESULT hr) {
  return sys::os_error(static_cast<unsigned long>(hr)).to_string();
}

}  // namespace

// Owns every Direct2D and DirectWrite object the window draws with. The factories, text formats
// and stroke style outlive a lost render target. The render target, brushes, gradient and logo
// belong to one target and are rebuilt after drop_target. The drawing helpers assume create_target
// has succeeded, because they use target_ without checking it.
class Painter {
 public:
  // The device-independent half, made once.
  HRESULT create_factories() {
    // A second call returns at once, so paint can call this on every WM_PAINT.
    if (factory_)
      return S_OK;
    HRESULT hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, factory_.GetAddressOf());
    if (FAILED(hr))
      return hr;
    hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                             reinterpret_cast<IUnknown**>(write_.GetAddressOf()));
    if (FAILED(hr))
      return hr;
    // One entry per Format value; the array's size is kFormats, so the list must follow the enum's
    // order and count.
    struct Face {
      const wchar_t* family;
      float size;
      DWRITE_FONT_WEIGHT weight;
    };
    const std::array<Face, kFormats> faces = {
        {{L"Microsoft YaHei UI", 12, DWRITE_FONT_WEIGHT(400)},
         {L"Microsoft YaHei UI", 19, DWRITE_FONT_WEIGHT(600)},
         {L"Microsoft YaHei UI", 16, DWRITE_FONT_WEIGHT(400)},
         {L"Microsoft YaHei UI", 13, DWRITE_FONT_WEIGHT(400)},
         {L"Microsoft YaHei UI", 14, DWRITE_FONT_WEIGHT(500)}}};
    // Each format gets its own ellipsis sign, because a trimming sign is made for one format's
    // font and size.
    for (std::size_t i = 0; i < faces.size(); ++i) {
      hr = write_->CreateTextFormat(faces[i].family, nullptr, faces[i].weight,
                                    DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                    faces[i].size, L"zh-CN", formats_[i].GetAddressOf());
      if (FAILED(hr))
        return hr;
      // Long e-mails and status texts end in "…" rather than being cut mid-glyph.
      ComPtr<IDWriteInlineObject> ellipsis;
      if (SUCCEEDED(
              write_->CreateEllipsisTrimmingSign(formats_[i].Get(), ellipsis.GetAddressOf()))) {
        // Character granularity lets trimming stop after any glyph rather than at a word boundary,
        // which suits e-mails that have no spaces.
        const DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
        formats_[i]->SetTrimming(&trimming, ellipsis.Get());
      }
    }
    // Round caps and joins give the 1.6-DIP icon lines soft ends; every line, outline and unfilled
    // ellipsis drawn here uses this one style.
    const D2D1_STROKE_STYLE_PROPERTIES stroke = D2D1::StrokeStyleProperties(
        D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_ROUND,
        2.0f, D2D1_DASH_STYLE_SOLID, 0.0f);
    return factory_->CreateStrokeStyle(stroke, nullptr, 0, stroke_.GetAddressOf());
  }

  // The target-bound half: the render target, brushes and the logo bitmap. The target draws
  // into the window's paint DC, so that the frame reaches the screen through GDI, which leaves
  // the settings page's edit fields (child windows) alone; a swap chain presented over the whole
  // client area would cover them wherever the system composes it that way (Wine does).
  HRESULT create_target(WindowState& s) {
    if (target_)
      return S_OK;
    // Alpha is ignored because the frame is cleared to an opaque background before anything is
    // drawn, and the DC target needs B8G8R8A8.
    const D2D1_RENDER_TARGET_PROPERTIES properties = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT,
        D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE));
    HRESULT hr = factory_->CreateDCRenderTarget(&properties, target_.GetAddressOf());
    if (FAILED(hr))
      return hr;
    // A missing logo only leaves its place empty and shows a status text; the target is still kept
    // and painting goes on.
    if (!load_logo())
      s.status = "读取内嵌软件 Logo 失败";
    return S_OK;
  }

  // Brushes, the gradient and the logo bitmap are tied to the render target that made them, so all
  // of them go with it. The factories and text formats stay, and the next create_target call
  // builds a fresh set.
  void drop_target() {
    brushes_.clear();
    gradient_.Reset();
    logo_.Reset();
    target_.Reset();
  }

  ID2D1DCRenderTarget* target() { return target_.Get(); }

  // ---- Drawing helpers, in DIPs

  ID2D1SolidColorBrush* brush(std::uint32_t rgb, float opacity = 1.0f) {
    // The colour fills bits 8 and up and the opacity, scaled to 0–255 and truncated, fills the low
    // byte. For example, colour::text at 0.18 gets the low byte 45, so that pair always comes back
    // as the same brush.
    const std::uint64_t key =
        (static_cast<std::uint64_t>(rgb) << 8) | static_cast<std::uint64_t>(opacity * 255.0f);
    auto& slot = brushes_[key];
    // A brush is made on first use and then cached for the life of the target. If creation fails
    // the slot stays empty, the helper gets null and draws nothing.
    if (!slot)
      target_->CreateSolidColorBrush(d2d_colour(rgb, opacity), slot.GetAddressOf());
    return slot.Get();
  }

  void fill(const RectF& r, std::uint32_t rgb, float opacity = 1.0f) {
    if (auto* b = brush(rgb, opacity))
      target_->FillRectangle(d2d(r), b);
  }
  void fill_round(const RectF& r, float radius, std::uint32_t rgb) {
    if (auto* b = brush(rgb))
      target_->FillRoundedRectangle(D2D1::RoundedRect(d2d(r), radius, radius), b);
  }
  void stroke_round(const RectF& r, float radius, std::uint32_t rgb) {
    // Moving each edge in by half a DIP keeps the 1-DIP stroke inside r instead of letting it
    // straddle the edge and spill half outside.
    const RectF inset{r.left + 0.5f, r.top + 0.5f, r.right - 0.5f, r.bottom - 0.5f};
    if (auto* b = brush(rgb))
      target_->DrawRoundedRectangle(D2D1::RoundedRect(d2d(inset), radius, radius), b, 1.0f,
                                    stroke_.Get());
  }
  void line(float x1, float y1, float x2, float y2, std::uint32_t rgb, float width = 1.6f) {
    if (auto* b = brush(rgb))
      target_->DrawLine(D2D1::Point2F(x1, y1), D2D1::Point2F(x2, y2), b, width, stroke_.Get());
  }
  void circle(float cx, float cy, float r, std::uint32_t rgb, bool filled, float width = 1.6f) {
    ellipse(cx, cy, r, r, rgb, filled, width);
  }
  void ellipse(float cx,
               float cy,
               float rx,
               float ry,
               std::uint32_t rgb,
               bool filled,
               float width = 1.6f) {
    auto* b = brush(rgb);
    if (!b)
      return;
    const auto e = D2D1::Ellipse(D2D1::Point2F(cx, cy), rx, ry);
    if (filled)
      target_->FillEllipse(e, b);
    else
      target_->DrawEllipse(e, b, width, stroke_.Get());
  }
  void dot(const RectF& r, std::uint32_t rgb) {
    // The dot's diameter is the rect's width, so a rect that is not square still gives a circle.
    circle((r.left + r.right) / 2, (r.top + r.bottom) / 2, r.width() / 2, rgb, true);
  }

  void text(std::string_view utf8,
            const RectF& r,
            Format format,
            std::uint32_t rgb,
            Align align = Align::left,
            bool wrap = false) {
    // The formats are shared between calls, so alignment, paragraph alignment and wrapping are set
    // anew on every call; without that, a wrapped or centred call would change the calls after it.
    IDWriteTextFormat* f = formats_[static_cast<std::size_t>(format)].Get();
    f->SetTextAlignment(align == Align::left     ? DWRITE_TEXT_ALIGNMENT_LEADING
                        : align == Align::centre ? DWRITE_TEXT_ALIGNMENT_CENTER
                                                 : DWRITE_TEXT_ALIGNMENT_TRAILING);
    // Single-line text is centred vertically in r, while wrapped text starts at the top so that
    // extra lines grow downwards.
    f->SetParagraphAlignment(wrap ? DWRITE_PARAGRAPH_ALIGNMENT_NEAR
                                  : DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    f->SetWordWrapping(wrap ? DWRITE_WORD_WRAPPING_WRAP : DWRITE_WORD_WRAPPING_NO_WRAP);
    const std::wstring wide = sys::widen(utf8);
    // The clip option keeps glyphs that reach past r from drawing over neighbouring cells.
    if (auto* b = brush(rgb))
      target_->DrawText(wide.c_str(), static_cast<UINT32>(wide.size()), f, d2d(r), b,
                        D2D1_DRAW_TEXT_OPTIONS_CLIP);
  }

  void primary_button(const RectF& r, std::string_view label, float opacity = 1.0f) {
    // The gradient is built once per target with a unit axis from (0,0) to (0,1). If either object
    // cannot be made, the button and its label are not drawn.
    if (!gradient_) {
      const D2D1_GRADIENT_STOP stops[] = {{0.0f, d2d_colour(colour::primary_top)},
                                          {1.0f, d2d_colour(colour::primary_bottom)}};
      ComPtr<ID2D1GradientStopCollection> collection;
      if (FAILED(target_->CreateGradientStopCollection(stops, 2, collection.GetAddressOf())) ||
          FAILED(target_->CreateLinearGradientBrush(
              D2D1::LinearGradientBrushProperties(D2D1::Point2F(0, 0), D2D1::Point2F(0, 1)),
              collection.Get(), gradient_.GetAddressOf())))
        return;
    }
    // The shared brush's axis is moved onto this button, so its two colours run from r.top to
    // r.bottom whatever the button's height or position.
    gradient_->SetStartPoint(D2D1::Point2F(r.left, r.top));
    gradient_->SetEndPoint(D2D1::Point2F(r.left, r.bottom));
    // Opacity is set on every call because the brush keeps the last value; the add button passes
    // 0.92 when hovered and the prompt passes 0.7 while downloading.
    gradient_->SetOpacity(opacity);
    target_->FillRoundedRectangle(D2D1::RoundedRect(d2d(r), 9, 9), gradient_.Get());
    text(label, r, kBody, colour::background, Align::centre);
  }

  void secondary_button(const RectF& r, std::string_view label, Format format, std::uint32_t ink) {
    fill_round(r, 9, colour::background);
    stroke_round(r, 9, colour::button_border);
    text(label, r, format, ink, Align::centre);
  }

  void logo(const RectF& r) {
    // Without a logo bitmap (its load failed), the logo's rect stays empty.
    if (logo_)
      target_->DrawBitmap(logo_.Get(), d2d(r), 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR);
  }

  // The icons, drawn into a 20 × 20 box.
  void icon(Icon name, const RectF& box, std::uint32_t c) {
    // Every coordinate in the branches below is an offset inside the 20 × 20 box whose top-left
    // corner is (x, y).
    const float x = box.left, y = box.top;
    const auto L = [&](float x1, float y1, float x2, float y2) {
      line(x + x1, y + y1, x + x2, y + y2, c);
    };
    if (name == Icon::close) {
      L(5, 5, 15, 15);
      L(15, 5, 5, 15);
    } else if (name == Icon::minimise) {
      L(4, 10, 16, 10);
    } else if (name == Icon::settings) {
      circle(x + 10, y + 10, 2.6f, c, false);
      circle(x + 10, y + 10, 6.2f, c, false);
      // Eight spokes, 45° apart, run from the outer ring at radius 6.2 out to 8.2.
      for (int k = 0; k < 8; ++k) {
        const float a = static_cast<float>(k) * 3.14159265f / 4;
        L(10 + 6.2f * std::cos(a), 10 + 6.2f * std::sin(a), 10 + 8.2f * std::cos(a),
          10 + 8.2f * std::sin(a));
      }
    } else if (name == Icon::eye || name == Icon::hidden) {
      ellipse(x + 10, y + 10, 8, 5, c, false);
      circle(x + 10, y + 10, 2.2f, c, true);
      // The hidden icon is the eye with one diagonal stroke across it.
      if (name == Icon::hidden)
        L(3, 16, 17, 4);
    } else if (name == Icon::refresh) {
      // The arc starts at angle −45°, that is 10 + 6.5·cos(−45°) ≈ 14.6 across and 10 − 4.6 ≈ 5.4
      // down. The two strokes below form the arrowhead at that point.
      arc(x + 10, y + 10, 6.5f, c);
      L(14.6f, 2.6f, 14.6f, 5.6f);
      L(14.6f, 5.6f, 11.6f, 5.6f);
    } else if (name == Icon::expand) {
      // Two corner arrows: one points to the top-right corner from (11,9), the other to the
      // bottom-left corner from (9,11).
      L(11, 3, 17, 3);
      L(17, 3, 17, 9);
      L(17, 3, 11, 9);
      L(3, 11, 3, 17);
      L(3, 17, 9, 17);
      L(3, 17, 9, 11);
    } else if (name == Icon::shrink) {
      // Same six strokes as expand but with the corners moved inwards, so the arrows point towards
      // the middle.
      L(11, 3, 11, 9);
      L(11, 9, 17, 9);
      L(11, 9, 17, 3);
      L(3, 11, 9, 11);
      L(9, 11, 9, 17);
      L(9, 11, 3, 17);
    } else if (name == Icon::dock || name == Icon::undock) {
      // A bar along the top edge with a shaft below it: dock puts the arrowhead at the top, under
      // the bar; undock puts it at the bottom end.
      L(3, 3, 17, 3);
      L(10, 7, 10, 17);
      if (name == Icon::dock) {
        L(6, 11, 10, 7);
        L(14, 11, 10, 7);
      } else {
        L(6, 13, 10, 17);
        L(14, 13, 10, 17);
      }
    }
  }

 private:
  // Three quarters of a circle, open at the top right, for the refresh icon; short straight
  // pieces, because Wine's Direct2D leaves arc segments out.
  void arc(float cx, float cy, float r, std::uint32_t c) {
    // 18 pieces each cover 1.5π/18 = 15°, running from −45° to −315°. Because angles decrease and
    // y grows downwards, the arc goes over the top, down the left side and round the bottom.
    constexpr int kPieces = 18;
    constexpr float kStart = -0.25f * 3.14159265f, kSweep = 1.5f * 3.14159265f;
    for (int k = 0; k < kPieces; ++k) {
      const float a0 = kStart - kSweep * static_cast<float>(k) / kPieces;
      const float a1 = kStart - kSweep * static_cast<float>(k + 1) / kPieces;
      line(cx + r * std::cos(a0), cy + r * std::sin(a0), cx + r * std::cos(a1),
           cy + r * std::sin(a1), c);
    }
  }

  bool load_logo() {
    // Resource 1 of the executable is loaded as a 64 × 64 icon. Any failure here or in the chain
    // below returns false, and create_target reports that in the status line.
    const IconHandle icon(static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 64, 64, 0)));
    if (!icon)
      return false;
    ComPtr<IWICImagingFactory> wic;
    ComPtr<IWICBitmap> bitmap;
    ComPtr<IWICFormatConverter> converter;
    // 64 pixels of 4 bytes give a stride of 256 bytes, and 64 such rows give 16,384 bytes.
    std::vector<BYTE> pixels(256 * 64);
    // Each && runs only if the step before it succeeded, so logo_ is set only when every step
    // worked. The converter yields premultiplied BGRA, which matches the premultiplied bitmap
    // properties passed to CreateBitmap.
    const bool ok =
        SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(wic.GetAddressOf()))) &&
        SUCCEEDED(wic->CreateBitmapFromHICON(icon.get(), bitmap.GetAddressOf())) &&
        SUCCEEDED(wic->CreateFormatConverter(converter.GetAddressOf())) &&
        SUCCEEDED(converter->Initialize(bitmap.Get(), GUID_WICPixelFormat32bppPBGRA,
                                        WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(
            converter->CopyPixels(nullptr, 256, static_cast<UINT>(pixels.size()), pixels.data())) &&
        SUCCEEDED(
            target_->CreateBitmap(D2D1::SizeU(64, 64), pixels.data(), 256,
                                  D2D1::BitmapProperties(D2D1::PixelFormat(
                                      DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED)),
                                  logo_.GetAddressOf()));
    return ok;
  }

  ComPtr<ID2D1Factory> factory_;
  ComPtr<IDWriteFactory> write_;
  std::array<ComPtr<IDWriteTextFormat>, kFormats> formats_;
  ComPtr<ID2D1StrokeStyle> stroke_;
  ComPtr<ID2D1DCRenderTarget> target_;
  ComPtr<ID2D1LinearGradientBrush> gradient_;
  ComPtr<ID2D1Bitmap> logo_;
  // Keyed as described in brush(); cleared with the target.
  std::map<std::uint64_t, ComPtr<ID2D1SolidColorBrush>> brushes_;
};

namespace {

// Display strings and cells for one account, computed freshly on each paint from the entry and the
// window's masking setting; `entry` points into WindowState::accounts and is used only during that
// paint.
struct RowView {
  const AccountEntry* entry;
  std::string email;
  std::string days;
  std::string credits;
  UsageCell five_hour;
  UsageCell weekly;
  PlanPill plan;
  StateLabel state;
};

// A missing timestamp stays missing; otherwise it is converted to local time, which may itself
// fail to nullopt.
std::optional<sys::LocalTime> local_of(std::optional<std::int64_t> at) {
  return at ? sys::local_time(*at) : std::nullopt;
}

// `today` is computed once per paint and shared by every row, so all rows count days left against
// the same date.
RowView row_view(const WindowState& s,
                 const AccountEntry& e,
                 const std::optional<sys::LocalTime>& today) {
  RowView v{&e, s.shown_email(e), "", "", {}, {}, {}, {}};
  // Without a saved identity, the days-left text is built from a missing end date.
  const auto until = e.identity ? e.identity->active_until : std::nullopt;
  v.days = days_left_text(until, today);
  const auto& usage = e.refresh.usage;
  v.credits = credits_text(usage);
  // Each cell gets the refresh state, the remaining figure and the reset time both raw and in
  // local time; a missing usage record passes nullopt for all three.
  v.five_hour = usage_cell(e.refresh, usage ? usage->five_hour_remaining : std::nullopt,
                           usage ? usage->five_hour_reset : std::nullopt,
                           local_of(usage ? usage->five_hour_reset : std::nullopt));
  v.weekly = usage_cell(e.refresh, usage ? usage->weekly_remaining : std::nullopt,
                        usage ? usage->weekly_reset : std::nullopt,
                        local_of(usage ? usage->weekly_reset : std::nullopt));
  v.plan = plan_pill(e.identity ? e.identity->plan_type : std::nullopt);
  v.state = state_label(e.current, usage);
  return v;
}

void bar(Painter& p, const RectF& r, float used, std::uint32_t c) {
  p.fill_round(r, 1.5f, colour::track);
  // The fill covers `used` of the track's width, capped at the full width; for example a 100-DIP
  // track at 0.35 fills 35 DIPs. Zero or less leaves only the track.
  if (used > 0)
    p.fill_round({r.left, r.top, r.left + (r.right - r.left) * std::min(used, 1.0f), r.bottom},
                 1.5f, c);
}

// A row lights up when the pointer hovers it or presses it, on its body or on its switch button; a
// hit on any other target in the row does not count.
bool highlighted(const WindowState& s, int row) {
  return (s.hover.row == row &&
          (s.hover.target == Target::row || s.hover.target == Target::row_switch)) ||
         (s.pressed.row == row &&
          (s.pressed.target == Target::row || s.pressed.target == Target::row_switch));
}

bool hovered(const WindowState& s, Target t) {
  return s.hover.target == t;
}

// Both texts show only when they differ: busy "A" with status "B" gives "A · B", a status equal to
// the busy text shows once, and an empty status leaves the busy text alone.
std::string status_text(const WindowState& s) {
  if (s.busy && !s.status.empty() && s.status != *s.busy)
    return fmt::format("{} · {}", *s.busy, s.status);
  return s.busy ? *s.busy : s.status;
}

void icon_button(Painter& p,
                 const WindowState& s,
                 Target t,
                 const RectF& r,
                 Icon name,
                 std::uint32_t c = colour::secondary) {
  if (hovered(s, t))
    p.fill_round(r, 8, colour::row_hover);
  // The 20 × 20 icon box is centred on the button, whatever the button's size.
  const float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  p.icon(name, {cx - 10, cy - 10, cx + 10, cy + 10}, c);
}

void toolbar_button(Painter& p,
                    const WindowState& s,
                    Target t,
                    const RectF& r,
                    Icon icon,
                    std::string_view label) {
  // The icon sits 14 DIPs in from the left and 11 down; the label starts at 44, past the icon's
  // right edge at 34.
  p.fill_round(r, 9, hovered(s, t) ? colour::row_hover : colour::background);
  p.stroke_round(r, 9, colour::button_border);
  p.icon(icon, {r.left + 14, r.top + 11, r.left + 34, r.top + 31}, colour::text);
  p.text(label, {r.left + 44, r.top, r.right - 8, r.bottom}, kBody, colour::text);
}

// Null when the current layout has no rect for the target, so callers skip that control.
const RectF* hot_rect(const LayoutRects& rects, Target t) {
  return rects.hot_rect(t);
}

// The stack is the figure (18 high), a 3-DIP bar 22 below the top, and the reset text from 28 to
// 44.
void draw_usage_column(Painter& p, float left, float right, float top, const UsageCell& cell) {
  p.text(cell.figure, {left, top, right, top + 18}, kStrong, cell.colour);
  bar(p, {left, top + 22, right, top + 25}, cell.used, cell.colour);
  p.text(cell.reset, {left, top + 28, right, top + 44}, kSmall, colour::secondary);
}

void draw_full_row(Painter& p,
                   const WindowState& s,
                   const LayoutRects& rects,
                   const RowRects& r,
                   const RowView& v) {
  // The current account keeps the hover fill even when the pointer is elsewhere; other rows get
  // only a hairline along their bottom edge, inset 8 DIPs.
  const float T = r.row.top;
  if (highlighted(s, r.index) || v.entry->current)
    p.fill_round(r.row, 8, colour::row_hover);
  else
    p.fill({r.row.left + 8, r.row.bottom - 1, r.row.right - 8, r.row.bottom}, colour::separator);
  // The columns are edges: column i spans c[i] to c[i+1], and every cell is padded 12 DIPs on each
  // side.
  const auto& c = rects.columns;
  p.text(v.email, {c[0] + 12, T + 10, c[1] - 12, T + 36}, kBody, colour::text);
  const auto until = v.entry->identity ? v.entry->identity->active_until : std::nullopt;
  p.text(subscription_text(until, v.days, v.credits), {c[0] + 12, T + 40, c[1] - 12, T + 61},
         kSmall, colour::secondary);
  draw_usage_column(p, c[1] + 12, c[2] - 12, T + 13, v.five_hour);
  draw_usage_column(p, c[2] + 12, c[3] - 12, T + 13, v.weekly);
  // The pill is 64 × 24, centred between c[3] and c[4] and placed 24 below the row's top.
  const float pill_x = (c[3] + c[4]) / 2 - 32, pill_y = T + 24;
  const RectF pill{pill_x, pill_y, pill_x + 64, pill_y + 24};
  p.fill_round(pill, 5, v.plan.fill);
  p.text(v.plan.text, pill, kSmall, v.plan.ink, Align::centre);
  p.text(v.state.text, {c[4] + 12, T, c[5] - 4, T + 72}, kNote, v.state.colour);
  const bool mine = v.entry->current;
  // The current account's switch button never shows hover, and its label is drawn in the secondary
  // colour.
  const bool hot = !mine && s.hover.target == Target::row_switch && s.hover.row == r.index;
  p.fill_round(r.action, 9, hot ? colour::row_hover : colour::background);
  p.stroke_round(r.action, 9, colour::button_border);
  p.text("切换", r.action, kNote, mine ? colour::secondary : colour::text, Align::centre);
}

void draw_scroll_bar(Painter& p, const WindowState& s, const LayoutRects& rects) {
  // The layout supplies both rects together or leaves the bar out; if either is missing, nothing
  // is drawn.
  if (!rects.track || !rects.thumb)
    return;
  // A radius of half the width rounds the ends into a capsule.
  const float radius = rects.track->width() / 2;
  p.fill_round(*rects.track, radius, colour::track);
  // The thumb takes the accent colour for as long as a drag is in progress.
  p.fill_round(*rects.thumb, radius, s.dragging_thumb ? colour::accent : colour::thumb);
}

void draw_menu(Painter& p,
               const WindowState& s,
               const RectF& menu,
               const LayoutRects& rects,
               std::initializer_list<std::pair<Target, std::string_view>> entries) {
  p.fill(menu, colour::text, 0.06f);  // a faint edge below the card
  p.fill_round(menu, 10, colour::white);
  p.stroke_round(menu, 10, colour::separator);
  // Entries are placed by the layout's hit rects, so an entry with no rect in this layout is
  // skipped. Hover draws a fill inset 6 across and 2 down, and the delete entry uses the critical
  // colour.
  for (const auto& [target, label] : entries) {
    const RectF* r = hot_rect(rects, target);
    if (!r)
      continue;
    if (hovered(s, target))
      p.fill_round({r->left + 6, r->top + 2, r->right - 6, r->bottom - 2}, 7, colour::menu_hover);
    p.text(label, {r->left + 16, r->top, r->right - 8, r->bottom}, kBody,
           target == Target::menu_delete ? colour::critical : colour::text);
  }
}

void radio(Painter& p, const RectF& r, std::string_view label, bool chosen, bool focused) {
  const float cx = r.left + 10, cy = (r.top + r.bottom) / 2;
  // The ring is 7 DIPs in radius, centred 10 in from the left; the filled centre appears only when
  // chosen.
  p.circle(cx, cy, 7, chosen ? colour::accent : colour::secondary, false, 1.4f);
  if (chosen)
    p.circle(cx, cy, 3.5f, colour::accent, true);
  // Keyboard focus is shown as an accent outline around the whole control, label included.
  if (focused)
    p.stroke_round(r, 6, colour::accent);
  p.text(label, {r.left + 24, r.top, r.right - 2, r.bottom}, kBody, colour::text);
}

void checkbox(Painter& p, const RectF& r, std::string_view label, bool ticked, bool focused) {
  const float cy = (r.top + r.bottom) / 2;
  // An 18 × 18 box, vertically centred, 4 DIPs in from the left.
  const RectF box{r.left + 4, cy - 9, r.left + 22, cy + 9};
  if (ticked) {
    p.fill_round(box, 4, colour::accent);
    // Two strokes form the tick: down to (8, +4) from the box's left side, then up to (14, −4).
    p.line(box.left + 4, cy, box.left + 8, cy + 4, colour::white, 2);
    p.line(box.left + 8, cy + 4, box.left + 14, cy - 4, colour::white, 2);
  } else {
    p.stroke_round(box, 4, colour::secondary);
  }
  if (focused)
    p.stroke_round(r, 6, colour::accent);
  p.text(label, {r.left + 30, r.top, r.right - 2, r.bottom}, kBody, colour::text);
}

void draw_settings(Painter& p, const WindowState& s, const LayoutRects& rects) {
  if (!s.settings_page)
    return;
  const SettingsPage& page = *s.settings_page;
  const SettingsForm& form = page.form;
  // The page's rects come from the client's bottom edge alone, not from the shared layout rects.
  const SettingsRects r = settings_rects(rects.client.bottom);
  p.text("设置", r.title, kTitle, colour::text);
  // The frames and backgrounds for the four numeric fields; the page's child edit controls sit
  // inside these rects and draw their own text.
  for (const RectF& f : {r.active, r.all, r.concurrency, r.auto_below}) {
    p.fill_round(f, 6, colour::white);
    p.stroke_round(f, 6, colour::button_border);
  }
  p.text("当前账号", r.active_label, kBody, colour::text);
  p.text("分钟自动刷新", r.active_unit, kBody, colour::text);
  p.text("（范围2-120，建议5分钟）", r.active_hint, kSmall, colour::secondary);
  p.text("全部账号", r.all_label, kBody, colour::text);
  p.text("分钟自动刷新", r.all_unit, kBody, colour::text);
  p.text("（范围20-300，建议60分钟）", r.all_hint, kSmall, colour::secondary);
  p.text("批量刷新", r.batch_label, kBody, colour::text);
  p.text("同时刷新", r.concurrency_before, kBody, colour::text);
  p.text("个账号", r.concurrency_unit, kBody, colour::text);
  p.text("（同时刷新范围1-16个，建议5个）", r.concurrency_hint, kSmall, colour::secondary);
  checkbox(p, r.auto_switch, "额度不足时自动切换", form.auto_switch,
           form.focus == SettingsStop::auto_switch);
  p.text("剩余低于", r.auto_below_before, kBody, colour::text);
  p.text("% 时", r.auto_below_unit, kBody, colour::text);
  p.text("关闭按钮", r.close_label, kBody, colour::text);
  radio(p, r.to_tray, "最小化到托盘", form.choice == CloseAction::tray,
        form.focus == SettingsStop::to_tray);
  radio(p, r.to_exit, "退出软件", form.choice == CloseAction::exit,
        form.focus == SettingsStop::to_exit);
  // A save that failed validation leaves its message in page.error, shown until the error is
  // cleared.
  if (!page.error.empty())
    p.text(page.error, r.error, kSmall, colour::connecting);
  p.text(fmt::format("当前版本号：{}", kVersion), r.version, kBody, colour::secondary);
  p.fill_round(r.check_update, 8, colour::separator);
  // The update check's state picks the label and colour; idle, and any state not listed, falls
  // through to the default label.
  const auto [label, ink] = [&]() -> std::pair<std::string_view, std::uint32_t> {
    switch (s.update.pill) {
      case CheckPill::checking:
        return {"正在检查...", colour::secondary};
      case CheckPill::latest:
        return {"已是最新版", colour::plenty};
      case CheckPill::failed:
        return {"请求失败", colour::critical};
      case CheckPill::unsigned_build:
        return {"未配置更新签名", colour::critical};
      case CheckPill::idle:
        break;
    }
    return {"检查新版本", colour::text};
  }();
  p.text(label, r.check_update, kNote, ink, Align::centre);
  p.secondary_button(r.cancel, "取消", kBody, colour::text);
  p.primary_button(r.save, "保存");
}

void draw_update_prompt(Painter& p,
                        const UpdatePrompt& prompt,
                        const LayoutRects& rects,
                        const RectF& title,
                        const RectF& body) {
  p.text("是否更新版本？", title, kTitle, colour::text);
  p.text(fmt::format("v{} → v{}", kVersion, offered_version_text(prompt.offer)), body, kBody,
         colour::text);
  const RectF* button = hot_rect(rects, Target::update_confirm);
  // While the download runs only the note and the dimmed button are drawn; the skip box and the
  // cancel button are not drawn. The card is dereferenced without a check because draw_overlays
  // has already returned when there is no card.
  if (prompt.downloading) {
    const RectF& c = *rects.card;
    p.text("正在下载，完成后自动重启切号器",
           {c.left + 28, c.bottom - 113, c.right - 28, c.bottom - 81}, kNote, colour::secondary);
    if (button)
      p.primary_button(*button, "更新中", 0.7f);
    return;
  }
  if (const RectF* r = hot_rect(rects, Target::update_skip))
    checkbox(p, *r, "此版本不再提示", prompt.skip, prompt.focus == PromptFocus::skip);
  if (const RectF* r = hot_rect(rects, Target::update_cancel)) {
    p.secondary_button(*r, "取消", kBody, colour::text);
    // The focus ring sits 3 DIPs outside the button, with radius 11 to follow the button's own
    // radius of 9.
    if (prompt.focus == PromptFocus::cancel)
      p.stroke_round({r->left - 3, r->top - 3, r->right + 3, r->bottom + 3}, 11, colour::accent);
  }
  if (button) {
    p.primary_button(*button, "更新");
    if (prompt.focus == PromptFocus::update)
      p.stroke_round({button->left - 3, button->top - 3, button->right + 3, button->bottom + 3}, 11,
                     colour::accent);
  }
}

void draw_overlays(Painter& p, const WindowState& s, const LayoutRects& rects) {
  // Menus are drawn before the card check, so they appear even when no overlay card is shown.
  if (rects.add_menu)
    draw_menu(
        p, s, *rects.add_menu, rects,
        {{Target::add_register, "登记当前Codex账号"}, {Target::add_browser, "浏览器登录新账号"}});
  if (rects.account_menu)
    draw_menu(p, s, *rects.account_menu, rects,
              {{Target::menu_refresh, "刷新"},
               {Target::menu_switch, "切换"},
               {Target::menu_delete, "删除"}});
  if (!rects.card)
    return;
  // A 0.18 wash of the text colour dims the whole window behind the card.
  p.fill(rects.client, colour::text, 0.18f);
  const RectF& c = *rects.card;
  p.fill_round(c, 12, colour::white);
  p.stroke_round(c, 12, colour::separator);
  // Title, body and note rects are laid out from the card's edges; settings does not use them,
  // because it has its own rects.
  const RectF title{c.left + 28, c.top + 22, c.right - 28, c.top + 56};
  const RectF body{c.left + 28, c.top + 64, c.right - 28, c.top + 112};
  const RectF note{c.left + 28, c.top + 112, c.right - 28, c.bottom - 70};
  if (s.overlay == Overlay::settings) {
    draw_settings(p, s, rects);
    return;
  }
  if (s.overlay == Overlay::update) {
    // With the update overlay but no prompt, the card is drawn empty.
    if (s.update.prompt)
      draw_update_prompt(p, *s.update.prompt, rects, title, body);
    return;
  }
  if (s.overlay == Overlay::login) {
    p.text("等待浏览器登录…", title, kTitle, colour::text);
    p.text("已在浏览器打开登录页，完成授权后会自动导入（不会影响当前账号）。", body, kNote,
           colour::secondary, Align::left, true);
    if (const RectF* r = hot_rect(rects, Target::login_cancel))
      p.secondary_button(*r, s.login == LoginStage::cancelling ? "取消中" : "取消", kBody,
                         colour::text);
    return;
  }
  if (!s.confirm)
    return;
  // The raw account id shows if no account matches, for example after the account has been
  // removed; otherwise the displayed (possibly masked) e-mail replaces it.
  std::string who = s.confirm->account_id;
  for (const auto& e : s.accounts) {
    if (e.record.id == s.confirm->account_id)
      who = s.shown_email(e);
  }
  if (s.confirm->kind == ConfirmKind::delete_account) {
    p.text("确认删除", title, kTitle, colour::text);
    p.text(fmt::format("删除 {}？", who), body, kBody, colour::text, Align::left, true);
    p.text("会同时删除这个账号保存的凭证快照，无法撤销。", note, kNote, colour::secondary,
           Align::left, true);
  } else {
    p.text("确认切换", title, kTitle, colour::text);
    p.text(fmt::format("切换到 {}？", who), body, kBody, colour::text, Align::left, true);
    p.text("在下一次对话时才会使用此账号的额度。未接通时会先自动重新连接Codex", note, kNote,
           colour::secondary, Align::left, true);
  }
  if (const RectF* r = hot_rect(rects, Target::card_cancel))
    p.secondary_button(*r, "取消", kBody, colour::text);
  if (const RectF* r = hot_rect(rects, Target::card_confirm))
    p.primary_button(*r, s.confirm->kind == ConfirmKind::delete_account ? "删除" : "切换");
}

void draw_full(Painter& p,
               const WindowState& s,
               const LayoutRects& rects,
               const std::optional<sys::LocalTime>& today) {
  p.logo(rects.logo);
  p.text("Varnel", rects.title, kTitle, colour::text);
  p.text(fmt::format("v{}", kVersion), rects.version, kNote, colour::secondary);

  const bool ready = s.seamless == SeamlessState::ready;
  p.fill_round(rects.pill, 14, ready ? colour::pill_ready : colour::pill_idle);
  const bool connecting = s.seamless == SeamlessState::connecting;
  p.dot(rects.pill_dot, connecting ? colour::connecting
                        : ready    ? colour::accent
                                   : colour::secondary);
  p.text(connecting ? "正在连接 Codex"
         : ready    ? "无感连接已就绪"
                    : "无感连接待就绪",
         rects.pill_text, kNote, colour::text);

  // It dereferences without a check, so every target passed below must have a button rect in the
  // full layout.
  const auto button = [&rects](Target t) { return *rects.button(t); };
  icon_button(p, s, Target::dock, button(Target::dock), s.docked ? Icon::undock : Icon::dock,
              s.docked ? colour::accent : colour::secondary);
  icon_button(p, s, Target::settings, button(Target::settings), Icon::settings);
  icon_button(p, s, Target::minimise, button(Target::minimise), Icon::minimise);
  icon_button(p, s, Target::close, button(Target::close), Icon::close);
  p.fill(rects.separator, colour::separator);

  p.text(fmt::format("已添加 {} 个账号", s.accounts.size()), rects.count, kBody, colour::text);
  toolbar_button(p, s, Target::to_compact, button(Target::to_compact), Icon::shrink, "收起");
  toolbar_button(p, s, Target::refresh_all, button(Target::refresh_all), Icon::refresh, "刷新");
  toolbar_button(p, s, Target::privacy, button(Target::privacy),
                 s.settings.masked ? Icon::hidden : Icon::eye, "隐私");
  p.primary_button(button(Target::add), "＋ 添加账号", hovered(s, Target::add) ? 0.92f : 1.0f);

  const RectF& strip = rects.table_header;
  p.fill_round(strip, 8, colour::header_strip);
  const auto& c = rects.columns;
  const char* titles[] = {"账号", "5 小时额度", "每周额度", "订阅", "状态"};
  // Five titles over five columns, which needs the six edges c[0]–c[5]; each title is padded 12 on
  // the left and 4 on the right.
  for (std::size_t i = 0; i < 5; ++i)
    p.text(titles[i], {c[i] + 12, strip.top, c[i + 1] - 4, strip.bottom}, kStrong,
           colour::secondary);

  // With no accounts the list area shows a centred hint instead of rows.
  if (s.accounts.empty()) {
    p.text("还没有账号，点击右上角「添加账号」开始", rects.list, kBody, colour::secondary,
           Align::centre);
  } else {
    // Clipping to the list stops rows that are only partly scrolled into view from drawing over
    // the header or the status line. Only the rows in rects.rows are drawn, each found by its
    // index into accounts.
    p.target()->PushAxisAlignedClip(d2d(rects.list), D2D1_ANTIALIAS_MODE_ALIASED);
    for (const RowRects& r : rects.rows)
      draw_full_row(p, s, rects, r,
                    row_view(s, s.accounts[static_cast<std::size_t>(r.index)], today));
    p.target()->PopAxisAlignedClip();
  }
  draw_scroll_bar(p, s, rects);

  p.text(status_text(s), rects.status, kNote, colour::secondary);
  p.text("定位到当前账号", rects.locate, kNote, colour::accent, Align::centre);
  p.text("刷新不会中断当前对话", rects.note, kNote, colour::secondary, Align::right);
}

void draw_compact_usage(Painter& p,
                        float left,
                        float right,
                        float top,
                        std::string_view label,
                        const UsageCell& cell) {
  // The label takes the first 22 DIPs, the bar runs from 26 to 74 short of the right edge, and the
  // figure is right-aligned in the last 70.
  p.text(label, {left, top, left + 22, top + 16}, kSmall, colour::secondary);
  bar(p, {left + 26, top + 6.5f, right - 74, top + 9.5f}, cell.used, cell.colour);
  p.text(cell.figure, {right - 70, top, right, top + 16}, kSmall, cell.colour, Align::right);
}

void draw_compact(Painter& p,
                  const WindowState& s,
                  const LayoutRects& rects,
                  const std::optional<sys::LocalTime>& today) {
  p.logo(rects.logo);
  p.text("Varnel", rects.title, kTitle, colour::text);
  struct HeaderIcon {
    Target target;
    Icon icon;
  };
  const HeaderIcon icons[] = {{Target::refresh_all, Icon::refresh},
                              {Target::privacy, s.settings.masked ? Icon::hidden : Icon::eye},
                              {Target::to_full, Icon::expand},
                              {Target::dock, s.docked ? Icon::undock : Icon::dock},
                              {Target::minimise, Icon::minimise},
                              {Target::close, Icon::close}};
  // Under an overlay the narrow header shows no buttons.
  for (const auto& i : icons) {
    // The icons are skipped when any overlay is open, which leaves the header free of controls.
    if (s.overlay == Overlay::none)
      icon_button(p, s, i.target, *rects.button(i.target), i.icon,
                  i.icon == Icon::undock ? colour::accent : colour::secondary);
  }
  p.fill(rects.separator, colour::separator);

  const int current = s.current_index();
  const RectF& card = rects.current_card;
  // With no current account there is no row to hover, so the card border never lights up.
  const bool card_hot = current >= 0 && highlighted(s, current);
  p.fill_round(card, 11, colour::card_fill);
  p.stroke_round(card, 11, card_hot ? colour::accent : colour::card_border);
  // The card's lines, 14 DIPs in from its sides and measured from its top.
  const float L = card.left + 14, R = card.right - 14, T = card.top;
  // current_index() is negative when no account is current, and the card then shows a placeholder
  // instead of figures.
  if (current < 0) {
    p.text("还没有当前账号", {L, T + 34, R, T + 62}, kBody, colour::text, Align::centre);
    p.text("点击下方添加账号开始使用", {L, T + 66, R, T + 90}, kNote, colour::secondary,
           Align::centre);
  } else {
    const RowView v = row_view(s, s.accounts[static_cast<std::size_t>(current)], today);
    p.text(fmt::format("当前 · {} · 剩余 {} 天 · 可重置 {} 次", v.plan.text, v.days, v.credits),
           {L, T + 6, R, T + 26}, kSmall, colour::accent);
    p.text(v.email, {L, T + 28, R, T + 56}, kStrong, colour::text);
    draw_compact_usage(p, L, R, T + 66, "5h", v.five_hour);
    p.text(v.five_hour.reset, {L, T + 84, R, T + 100}, kSmall, colour::secondary, Align::right);
    draw_compact_usage(p, L, R, T + 104, "7d", v.weekly);
    p.text(v.weekly.reset, {L, T + 122, R, T + 138}, kSmall, colour::secondary, Align::right);
  }

  p.target()->PushAxisAlignedClip(d2d(rects.list), D2D1_ANTIALIAS_MODE_ALIASED);
  for (const RowRects& r : rects.rows) {
    const RowView v = row_view(s, s.accounts[static_cast<std::size_t>(r.index)], today);
    const float T = r.row.top;
    // Each row's box is inset 4 from the top of its row rect and is 84 tall.
    const RectF box{r.row.left, T + 4, r.row.right, T + 88};
    p.fill_round(
        box, 10,
        highlighted(s, r.index) || v.entry->current ? colour::row_hover : colour::background);
    p.stroke_round(box, 10, colour::separator);
    const float L = r.row.left + 12, R = r.row.right - 12;
    // The e-mail stops 6 DIPs short of the action button, so long names are trimmed before they
    // reach it.
    p.text(v.email, {L, T + 10, r.action.left - 6, T + 32}, kNote, colour::text);
    const bool mine = v.entry->current;
    p.fill_round(r.action, 9, colour::background);
    p.stroke_round(r.action, 9, colour::button_border);
    // The current account's button reads differently and uses the accent colour, but it has no
    // hover state in this layout.
    p.text(mine ? "当前" : "切换", r.action, kNote, mine ? colour::accent : colour::text,
           Align::centre);
    draw_compact_usage(p, L, R, T + 36, "5h", v.five_hour);
    draw_compact_usage(p, L, R, T + 53, "7d", v.weekly);
    p.text(fmt::format("{} · 剩余 {} 天 · 可重置 {} 次", v.plan.text, v.days, v.credits),
           {L, T + 70, R, T + 86}, kSmall, colour::secondary);
  }
  p.target()->PopAxisAlignedClip();
  draw_scroll_bar(p, s, rects);

  p.primary_button(*rects.button(Target::add), "＋ 添加账号",
                   hovered(s, Target::add) ? 0.92f : 1.0f);
  // A status text, when present, takes the place of the hint; the hint appears only with fewer
  // than two accounts and an empty status.
  const std::string status = status_text(s);
  if (!status.empty())
    p.text(status, rects.status, kSmall, colour::secondary, Align::left, true);
  else if (s.accounts.size() < 2)
    p.text("添加更多账号，即可快速切换", rects.note, kSmall, colour::secondary, Align::left, true);
}

}  // namespace

// Here, where the drawing resources are a complete type.
WindowState::WindowState() = default;
WindowState::~WindowState() = default;

// The whole frame is redrawn on every WM_PAINT, between BeginPaint and EndPaint, so the update
// region is validated even when drawing fails.
void paint(WindowState& s) {
  PAINTSTRUCT ps;
  BeginPaint(s.hwnd, &ps);
  // The painter is created lazily on the first paint and kept in the window state; its device
  // objects are rebuilt whenever drop_target has cleared them.
  if (!s.painter)
    s.painter = std::make_unique<Painter>();
  Painter& p = *s.painter;
  HRESULT hr = p.create_factories();
  if (SUCCEEDED(hr))
    hr = p.create_target(s);
  if (SUCCEEDED(hr)) {
    ID2D1DCRenderTarget* target = p.target();
    RECT client;
    GetClientRect(s.hwnd, &client);
    // A minimised window has a 0 × 0 client area; the client size is raised to at least 1 × 1
    // before the DC is bound.
    client.right = std::max<LONG>(1, client.right);
    client.bottom = std::max<LONG>(1, client.bottom);
    hr = target->BindDC(ps.hdc, &client);
  }
  if (SUCCEEDED(hr)) {
    ID2D1DCRenderTarget* target = p.target();
    // The DPI carries the scale: at scale 1.5 the target runs at 144 DPI, so 1 DIP covers 1.5
    // pixels and the layout needs no scaling of its own.
    target->SetDpi(96.0f * s.scale, 96.0f * s.scale);
    target->BeginDraw();
    target->Clear(d2d_colour(colour::background));
    const LayoutRects rects = s.rects();
    p.stroke_round(rects.client, 12, colour::outline);
    // The clock is read once per frame, and every row's days-left text uses this date.
    const auto today = sys::local_time(static_cast<std::int64_t>(sys::unix_now()));
    if (s.compact)
      draw_compact(p, s, rects, today);
    else
      draw_full(p, s, rects, today);
    // Overlays come last so that menus and cards draw over both layouts.
    draw_overlays(p, s, rects);
    hr = target->EndDraw();
    // A lost device is not an error: the target is dropped and the window invalidated, so the next
    // paint rebuilds everything and the user sees no error status.
    if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
      p.drop_target();
      InvalidateRect(s.hwnd, nullptr, FALSE);
      hr = S_OK;
    }
  }
  // Any other failure drops the target too, so the next paint tries again from scratch, and the
  // status line shows the error.
  if (FAILED(hr)) {
    p.drop_target();
    s.status = fmt::format("原生图形绘制失败：{}", hresult_text(hr));
    s.status_at = SteadyClock::now();
  }
  EndPaint(s.hwnd, &ps);
}

// Before the first paint there is no painter, and there is nothing to release.
void drop_target(WindowState& s) {
  if (s.painter)
    s.painter->drop_target();
}

}  // namespace varnel
