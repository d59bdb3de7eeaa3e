// The fixed spacing, button width and corner radii the tracker page and its
// children share; constants only.
#pragma once

namespace qv {

struct QuillVaneInsets {
  int tiny = 2;
  int small = 5;
  int medium = 10;
  int large = 20;
  int huge = 40;
};

struct ButtonContainerDimensions {
  int width = 200;
};

struct QuillVaneRadius {
  int small = 8;
  int large = 15;
};

struct QuillVaneLayout {
  QuillVaneInsets insets;
  ButtonContainerDimensions buttonContainer;
  QuillVaneRadius radius;
};

struct QuillVaneStyle {
  QuillVaneLayout layout;
};

}  // namespace qv
