import QtQuick
import Kenvor.Components
import Kenvor.Screens

// The animated world map behind the connect view: the land, the home point,
// the node's location and, while connected, the arc between them with its
// comet and the name tags. Inputs (see WorldMapView in world_map.h):
//   target       {latitude, longitude} of the node, or null
//   connected    whether the tunnel is connected
//   label        the node's name for its tag while connected
//   bottomInset  the share of the height at the bottom that other content covers
WorldMapView {
    accent: Brand.accent
    warn: Brand.warn
    surface: Brand.surface
    line: Brand.line
    page: Brand.page
    homeLabel: Kit.tr("map.mainland")
}
