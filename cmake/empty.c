/* Anchor source for libraries whose content comes from the area archives. */
typedef int npu_empty_translation_unit;
