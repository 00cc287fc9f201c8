#pragma once
// The system's font configuration, read ahead of the toolkit.

namespace ui {

// Starts reading the system's font configuration (fontconfig: its configuration files and font
// caches) on a thread of its own. The toolkit reads it the first time a window measures or draws
// text, which at start-up is while the main window is being built; read beside the toolkit's own
// start-up, it costs that window nothing. Once per process; a later call does nothing. The toolkit
// never waits for this reading: should it come first, it reads the configuration itself.
void ReadFontConfigurationAhead();

// Waits for a reading begun by ReadFontConfigurationAhead (before the program takes its toolkit
// down).
void FinishFontConfigurationReading();

}  // namespace ui
