#pragma once
// Texts that the windows of the main program share.
namespace tv {

// The program title: the single-instance mutex and the main window's title.
inline constexpr char kProgramTitle[] = "Trelmark";
// Name prefix of the fill buttons in the pending-title lists.
inline constexpr char kFillButtonPrefix[] = "BTN_SEND_";
// Hint shown in an empty title search box.
inline constexpr char kSearchHint[] = "请输入抬头名称";
// Default of the key the cloud's getDesEncrypt is given for the XC poster; a setting may replace it.
inline constexpr char kXcPosterKeyDefault[] = "9f14e07b25c8d36a0b7e41f92c5d8a63";

}  // namespace tv
