// Anchors the quillvane_core library while its areas are filled in.
