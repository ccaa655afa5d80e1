'use strict';

// The factory front end: one view per shell window, keyed by the window's session id.
angular.module('zorvikApp', ['ngRoute', 'restangular', 'ui.bootstrap'])
  .config(['$routeProvider', 'RestangularProvider', function ($routeProvider, RestangularProvider) {
    $routeProvider
      .when('/:sessionId', {
        templateUrl: 'views/main.html',
        controller: 'MainCtrl'
      })
      .otherwise({
        redirectTo: '/Unknown'
      });

    RestangularProvider.setBaseUrl('/api');
    RestangularProvider.setRestangularFields({ id: 'Id' });
  }])
  // A reversed copy: the view shows the newest alert first without reordering the scope's list.
  .filter('reverse', function () {
    return function (items) {
      return angular.isArray(items) ? items.slice().reverse() : items;
    };
  });
